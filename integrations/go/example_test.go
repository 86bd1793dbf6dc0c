// A Go client under test, and the scripted answers it meets: the README's go test examples.
package stubvop_test

import (
	"context"
	"errors"
	"fmt"
	"io/fs"
	"os/exec"
	"path/filepath"
	"reflect"
	"regexp"
	"runtime"
	"strings"
	"syscall"
	"testing"
	"time"

	"stubvop"
)

// gateway is the software under test. It runs the `vop` it is given with the environment it is
// given: exec.Command("vop") would look the name up on the test process's PATH, not on Env's,
// and t.Setenv cannot be used after t.Parallel. A test gives it vop.Program, or the `vop` that
// lookPath (below) finds on vop.Env's PATH.
type gateway struct {
	vop     string
	env     []string
	timeout time.Duration
}

func (g gateway) run(words ...string) (string, error) {
	ctx, cancel := context.WithTimeout(context.Background(), g.timeout)
	defer cancel()
	cmd := exec.CommandContext(ctx, g.vop, words...)
	cmd.Env = g.env
	out, err := cmd.Output()
	if ctx.Err() != nil {
		return "", ctx.Err()
	}
	return string(out), err
}

func TestFailTwiceThenSucceed(t *testing.T) {
	t.Parallel()
	vop := stubvop.New(t)
	vop.Script("seed", stubvop.Script{Answers: []stubvop.Answer{
		{Status: stubvop.Status(1), Lines: []stubvop.Line{stubvop.Stderr("vop: busy")}, Times: 2},
		{Reply: true},
	}})
	g := gateway{vop.Program, vop.Env, time.Minute}
	var got []string
	for i := 0; i < 4; i++ {
		out, err := g.run("api", "--adapter", "mobile", "seed")
		got = append(got, fmt.Sprintf("%q %v", out, err))
	}
	want := []string{`"" exit status 1`, `"" exit status 1`, `"SEEDED:stub\n" <nil>`, `"SEEDED:stub\n" <nil>`}
	if !reflect.DeepEqual(got, want) {
		t.Errorf("runs: %q, want %q", got, want)
	}
	var answers []int
	for _, call := range vop.Calls() {
		answers = append(answers, call.Answer)
	}
	if !reflect.DeepEqual(answers, []int{1, 2, 3, 3}) {
		t.Errorf("the runs got answers %v, want 1 2 3 3", answers)
	}
	vop.AssertCalledTimes(4, "api", "--adapter", "mobile", "seed")
}

func TestFailOneIDOnly(t *testing.T) {
	t.Parallel()
	vop := stubvop.New(t)
	vop.Script("digest", stubvop.Script{When: map[int]string{3: "star-2"},
		Answers: []stubvop.Answer{{Status: stubvop.Status(4), Lines: []stubvop.Line{stubvop.Stderr("vop: no star-2")}}}})
	g := gateway{vop.Program, vop.Env, time.Minute}
	if _, err := g.run("endpoint", "digest", "star-2", "--json"); err == nil {
		t.Error("star-2 answered")
	}
	if out, err := g.run("endpoint", "digest", "star-1", "--json"); !strings.HasPrefix(out, `{"turns":`) {
		t.Errorf("star-1: %q (%v)", out, err)
	}
	star := regexp.MustCompile(`star-[0-9]+`)
	vop.AssertCalls(stubvop.Words{"endpoint", "digest", "star-2", "--json"}, stubvop.Words{"endpoint", "digest", star, stubvop.AnyWords})
	vop.AssertNotCalled("send", stubvop.AnyWords)
}

func TestASlowReplyTimedByTheClient(t *testing.T) {
	t.Parallel()
	vop := stubvop.New(t)
	vop.Script("list", stubvop.Script{Answers: []stubvop.Answer{
		{Lines: []stubvop.Line{stubvop.Delay(500 * time.Millisecond)}, Reply: true},
	}})
	if _, err := (gateway{vop.Program, vop.Env, 100 * time.Millisecond}).run("endpoint", "list", "--json", "--show-all"); !errors.Is(err, context.DeadlineExceeded) {
		t.Errorf("a client that waits 100ms: %v", err)
	}
	began := time.Now()
	out, err := gateway{vop.Program, vop.Env, time.Minute}.run("endpoint", "list", "--json", "--show-all")
	if !strings.HasPrefix(out, `{"self":`) || time.Since(began) < 500*time.Millisecond {
		t.Errorf("a client that waits: %q (%v) after %v", out, err, time.Since(began))
	}
}

func TestACrashIsASignal(t *testing.T) {
	if runtime.GOOS == "windows" {
		t.Skip("a Windows caller sees no signals")
	}
	t.Parallel()
	vop := stubvop.New(t)
	vop.Script("send", stubvop.Script{Answers: []stubvop.Answer{{Signal: "SEGV"}}})
	_, err := gateway{vop.Program, vop.Env, time.Minute}.run("send", "hello")
	var exit *exec.ExitError
	if !errors.As(err, &exit) || !exit.Sys().(syscall.WaitStatus).Signaled() || exit.Sys().(syscall.WaitStatus).Signal() != syscall.SIGSEGV {
		t.Errorf("send: %v, want it killed by SIGSEGV", err)
	}
}

func TestARefusalTheTestExpects(t *testing.T) {
	t.Parallel()
	vop := stubvop.New(t)
	vop.ExpectRefusals()
	if _, err := (gateway{vop.Program, vop.Env, time.Minute}).run("frobnicate"); err == nil {
		t.Error("frobnicate answered")
	}
	if calls := vop.Calls(); len(calls) != 1 || !calls[0].Refused {
		t.Errorf("the call log: %+v", calls)
	}
}

func TestNoVopInstalled(t *testing.T) {
	t.Parallel()
	vop := stubvop.New(t)
	vop.Missing()
	if _, err := lookPath(vop.Env, "vop"); err == nil {
		t.Error("a vop is still on the client's PATH")
	}
	if _, err := (gateway{filepath.Join(vop.BinDir, "vop"), vop.Env, time.Minute}).run("api", "--adapter", "mobile", "seed"); !errors.Is(err, fs.ErrNotExist) {
		t.Errorf("the client without vop: %v", err)
	}
}

func TestOneIDHangsTheOthersAnswerInParts(t *testing.T) {
	t.Parallel()
	vop := stubvop.New(t)
	vop.Cases("digest",
		stubvop.Script{When: map[int]string{3: "star-3"}, Answers: []stubvop.Answer{{Hang: true}}},
		stubvop.Script{WhenGlob: map[int]string{3: "star-*"}, Answers: []stubvop.Answer{
			{Lines: []stubvop.Line{stubvop.StdoutText("partial")}, Reply: true}}})
	// The client ends the run it gave up on; one it left running would fail the test.
	if _, err := (gateway{vop.Program, vop.Env, 200 * time.Millisecond}).run("endpoint", "digest", "star-3", "--json"); !errors.Is(err, context.DeadlineExceeded) {
		t.Errorf("star-3: %v, want the client's time-out", err)
	}
	if out, err := (gateway{vop.Program, vop.Env, time.Minute}).run("endpoint", "digest", "star-1", "--json"); !strings.HasPrefix(out, `partial{"turns":`) {
		t.Errorf("star-1: %q (%v)", out, err)
	}
}

// lookPath finds name on the PATH that env holds, as a child given env would.
func lookPath(env []string, name string) (string, error) {
	path := ""
	for _, entry := range env {
		if strings.HasPrefix(entry, "PATH=") {
			path = entry[len("PATH="):]
		}
	}
	for _, dir := range filepath.SplitList(path) {
		if dir == "" {
			dir = "."
		}
		if found, err := exec.LookPath(filepath.Join(dir, name)); err == nil {
			return found, nil
		}
	}
	return "", fmt.Errorf("no %s on the PATH %q", name, path)
}

func TestAGoClientFindsTheStub(t *testing.T) {
	t.Parallel()
	vop := stubvop.New(t)
	onPath, err := lookPath(vop.Env, "vop")
	if err != nil {
		t.Fatal(err)
	}
	for _, program := range []string{vop.Program, onPath} {
		g := gateway{program, vop.Env, time.Minute}
		if out, err := g.run("api", "--adapter", "mobile", "seed"); out != "SEEDED:stub\n" {
			t.Errorf("%s: %q (%v)", program, out, err)
		}
	}
}
