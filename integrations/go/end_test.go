// What the end of a test checks, with the program run: answers that no run reached, runs that
// the client left running, runs whose environment lost STUB_VOP_DIR. And every key that a fault
// file can hold, as the program reads what the helper writes.
package stubvop_test

import (
	"errors"
	"fmt"
	"io"
	"os"
	"os/exec"
	"reflect"
	"regexp"
	"runtime"
	"strconv"
	"strings"
	"syscall"
	"testing"
	"time"

	"stubvop"
)

var seedWords = []string{"api", "--adapter", "mobile", "seed"}

func TestUnusedAnswersFailTheTest(t *testing.T) {
	t.Parallel()
	failTwice := stubvop.Script{Answers: []stubvop.Answer{{Status: stubvop.Status(1), Times: 2}, {Reply: true}}}
	seed := func(vop *stubvop.Stub, runs int) {
		for i := 0; i < runs; i++ {
			run(t, vop.Command(seedWords...))
		}
	}
	send := func(vop *stubvop.Stub, input string) {
		cmd := vop.Command("send", "hi")
		cmd.Stdin = strings.NewReader(input)
		run(t, cmd)
	}
	mayGoUnused := failTwice
	mayGoUnused.MayGoUnused = true
	digestCases := []stubvop.Script{
		{When: map[int]string{3: "star-2"}, Answers: failTwice.Answers},
		{WhenGlob: map[int]string{3: "star-*"}, Answers: []stubvop.Answer{{Reply: true}}},
	}
	// The findings that the companion allows, by row; none in the others.
	allowed := map[string]int{"the rest may go unused": 1, "a fault that may go unused": 1,
		"a fault cleared before it was used": 1, "a case that may go unused": 2, "every case may go unused": 2}
	for _, c := range []struct {
		name string
		test func(vop *stubvop.Stub)
		want []string // the failures, none for none
	}{
		{"a client that never retries", func(vop *stubvop.Stub) { vop.Script("seed", failTwice); seed(vop, 1) },
			[]string{"unused: the fault for seed left 2 of its 3 answers unused (runs got as far as answer 1)"}},
		{"a client that never ran", func(vop *stubvop.Stub) { vop.Script("seed", failTwice) },
			[]string{"unused: the fault for seed left 3 of its 3 answers unused (no run got one)"}},
		{"every answer used", func(vop *stubvop.Stub) { vop.Script("seed", failTwice); seed(vop, 3) }, nil},
		{"the last answer again", func(vop *stubvop.Stub) { vop.Script("seed", failTwice); seed(vop, 4) }, nil},
		{"the rest may go unused", func(vop *stubvop.Stub) { vop.Script("seed", mayGoUnused); seed(vop, 1) }, nil},
		{"a fault never used", func(vop *stubvop.Stub) { vop.Fault("seed", stubvop.Fault{Status: stubvop.Status(3)}) },
			[]string{"unused: the fault for seed left 1 of its 1 answer unused (no run got one)"}},
		{"a fault that may go unused", func(vop *stubvop.Stub) { vop.Fault("seed", stubvop.Fault{MayGoUnused: true}) }, nil},
		{"once, and ordinary runs after it", func(vop *stubvop.Stub) {
			vop.Script("seed", stubvop.Script{Answers: []stubvop.Answer{{Status: stubvop.Status(5)}}, Once: true})
			seed(vop, 2)
		}, nil},
		{"a hang's run that was killed used it", func(vop *stubvop.Stub) {
			vop.Fault("list", stubvop.Fault{Stdout: []string{"hanging"}, Hang: true})
			list := vop.Command("endpoint", "list", "--json", "--show-all")
			lineOf(t, list, started(t, list), patience)
			list.Process.Kill()
			list.Wait()
		}, nil},
		// Each version that the test wrote is judged, the replaced and the cleared ones too.
		{"a fault replaced before it was used", func(vop *stubvop.Stub) {
			vop.Fault("seed", stubvop.Fault{Status: stubvop.Status(1)})
			vop.Fault("seed", stubvop.Fault{Status: stubvop.Status(2)})
			seed(vop, 1)
		}, []string{"unused: the fault for seed, since replaced, left 1 of its 1 answer unused (no run got one)"}},
		{"a fault cleared before it was used", func(vop *stubvop.Stub) {
			vop.Script("seed", mayGoUnused)
			vop.Script("seed", failTwice)
			vop.ClearFault("seed")
		}, []string{"unused: the fault for seed, since removed, left 3 of its 3 answers unused (no run got one)"}},
		// A run is judged by the version it read: the second send took A's answer 2 before B
		// was put in place, and no run read B.
		{"a fault replaced while a run reads the old one", func(vop *stubvop.Stub) {
			vop.Script("send", stubvop.Script{Answers: []stubvop.Answer{{Status: stubvop.Status(3), Times: 2}}})
			send(vop, "")
			reading := vop.Command("send", "a")
			input, err := reading.StdinPipe()
			if err != nil {
				t.Fatal(err)
			}
			done := make(chan int, 1)
			go func() { done <- exitOf(t, reading) }()
			for began := time.Now(); len(runFiles(vop.Dir)) == 0; time.Sleep(5 * time.Millisecond) {
				if time.Since(began) > patience {
					t.Fatal("the second send made no run file")
				}
			}
			vop.Fault("send", stubvop.Fault{Status: stubvop.Status(4), Once: true})
			input.Write([]byte("payload"))
			input.Close()
			if status := <-done; status != 3 {
				t.Errorf("the second send: status %d, want A's 3", status)
			}
		}, []string{"unused: the fault for send left 1 of its 1 answer unused (no run got one)"}},
		{"cases count apart", func(vop *stubvop.Stub) {
			vop.Cases("digest", digestCases...)
			run(t, vop.Command("endpoint", "digest", "star-1", "--json"))
			run(t, vop.Command("endpoint", "digest", "star-2", "--json"))
		}, []string{"unused: case 1 of the fault for digest left 2 of its 3 answers unused (runs got as far as answer 1)"}},
		{"cases each used", func(vop *stubvop.Stub) {
			vop.Cases("digest", digestCases...)
			for _, id := range []string{"star-2", "star-1", "star-2", "star-2"} {
				run(t, vop.Command("endpoint", "digest", id, "--json"))
			}
		}, nil},
		// The companion allows unused answers by the version of the file: one case that may go
		// unused lets every case of it, as the companion reports them.
		{"a case that may go unused", func(vop *stubvop.Stub) {
			vop.Cases("digest", stubvop.Script{When: map[int]string{3: "star-2"}, Answers: failTwice.Answers, MayGoUnused: true},
				stubvop.Script{Answers: failTwice.Answers})
			run(t, vop.Command("endpoint", "digest", "star-1", "--json"))
		}, nil},
		{"every case may go unused", func(vop *stubvop.Stub) {
			vop.Cases("digest", stubvop.Script{When: map[int]string{3: "star-2"}, Answers: failTwice.Answers, MayGoUnused: true},
				stubvop.Script{Answers: failTwice.Answers, MayGoUnused: true})
		}, nil},
		{"the input decides the case", func(vop *stubvop.Stub) {
			vop.Cases("send", stubvop.Script{InputContains: []string{"retry"}, Answers: []stubvop.Answer{{Status: stubvop.Status(75)}}},
				stubvop.Script{Answers: []stubvop.Answer{{Reply: true}}})
			send(vop, "first")
		}, []string{"unused: case 1 of the fault for send left 1 of its 1 answer unused (no run got one)"}},
		{"a long input kept in part", func(vop *stubvop.Stub) {
			vop.Cases("send", stubvop.Script{InputContains: []string{"retry"}, Answers: []stubvop.Answer{{Status: stubvop.Status(75)}}},
				stubvop.Script{Answers: []stubvop.Answer{{Reply: true}}})
			send(vop, strings.Repeat("x", 20000)+"retry")
			send(vop, "first")
		}, nil},
	} {
		c := c
		t.Run(c.name, func(t *testing.T) {
			t.Parallel()
			f := &failure{TB: t}
			vop := stubvop.New(f)
			c.test(vop)
			f.finish()
			if !reflect.DeepEqual(f.messages, c.want) {
				t.Errorf("the test failed with %q\nwant %q", f.messages, c.want)
			}
			n := 0
			for _, finding := range vop.Findings() {
				if finding.Allowed {
					n++
				}
			}
			if n != allowed[c.name] {
				t.Errorf("%d finding(s) allowed, want %d: %+v", n, allowed[c.name], vop.Findings())
			}
		})
	}
}

// A client that leaves a listen and a hanging run behind fails its test, which ends them. The
// runs hold a pipe's write end: its read end reaches its end once both are gone.
func TestRunsLeftRunningFailTheTest(t *testing.T) {
	if runtime.GOOS == "windows" {
		t.Skip("the client is a shell script")
	}
	t.Parallel()
	const client = `vop api --adapter mobile listen >"$1/listen" &
until [ -s "$1/listen" ]; do sleep 0.01; done
vop endpoint list --json --show-all >"$1/list" &
until [ -s "$1/list" ]; do sleep 0.01; done`
	for _, allowed := range []bool{false, true} {
		allowed := allowed
		t.Run(fmt.Sprintf("allowed %v", allowed), func(t *testing.T) {
			t.Parallel()
			f := &failure{TB: t}
			vop := stubvop.New(f)
			vop.Fault("list", stubvop.Fault{Stdout: []string{"hanging"}, Hang: true})
			// The test's own run is ended too, and never reported.
			follow := vop.Command("endpoint", "digest", "star-1", "--follow", "--json")
			lineOf(t, follow, started(t, follow), patience)
			held, holder, err := os.Pipe()
			if err != nil {
				t.Fatal(err)
			}
			defer held.Close()
			cmd := exec.Command("sh", "-c", client, "sh", t.TempDir())
			cmd.Env = vop.Env
			cmd.ExtraFiles = []*os.File{holder}
			if status := exitOf(t, cmd); status != 0 {
				t.Fatalf("the client: status %d", status)
			}
			holder.Close()
			gone := make(chan struct{})
			go func() {
				io.Copy(io.Discard, held)
				close(gone)
			}()
			if allowed {
				vop.AllowRunsLeft()
			}
			const lived = 300 * time.Millisecond
			time.Sleep(lived)
			f.finish()
			select {
			case <-gone:
			case <-time.After(patience):
				t.Fatal("the runs that the client left outlived its test")
			}
			if allowed {
				if len(f.messages) != 0 {
					t.Errorf("the test failed with %q", f.messages)
				}
				return
			}
			if len(f.messages) != 2 {
				t.Fatalf("the test failed with %q, want a report of each of 2 runs", f.messages)
			}
			for _, words := range []string{`["api","--adapter","mobile","listen"]`, `["endpoint","list","--json","--show-all"]`} {
				found := regexp.MustCompile(`(?m)^alive: .*` + regexp.QuoteMeta(words) + ` \(pid [0-9]+, alive ([0-9.]+) s\)`).FindStringSubmatch(strings.Join(f.messages, "\n"))
				if found == nil {
					t.Errorf("no %s with its pid and time in %q", words, f.messages)
				} else if alive, err := strconv.ParseFloat(found[1], 64); err != nil || alive < lived.Seconds() {
					t.Errorf("%s alive %s s, want at least %v", words, found[1], lived)
				}
			}
		})
	}
}

// A client that runs `vop` with an environment of its own, without STUB_VOP_DIR, still meets
// the test's fault, and fails the test unless it allows such runs: the client given the `vop` on
// Env's PATH, and the client given Program, as the examples give it.
func TestAClearedEnvironmentFailsTheTest(t *testing.T) {
	skipIfBlindToItsPath(t)
	t.Parallel()
	for _, c := range []struct {
		name    string
		program func(vop *stubvop.Stub) string
		allowed bool
	}{
		{"vop on PATH", func(vop *stubvop.Stub) string {
			onPath, err := lookPath(vop.Env, "vop")
			if err != nil {
				t.Fatal(err)
			}
			return onPath
		}, false},
		{"Program", func(vop *stubvop.Stub) string { return vop.Program }, false},
		{"Program, allowed", func(vop *stubvop.Stub) string { return vop.Program }, true},
	} {
		c := c
		t.Run(c.name, func(t *testing.T) {
			t.Parallel()
			f := &failure{TB: t}
			vop := stubvop.New(f)
			vop.Fault("seed", stubvop.Fault{Status: stubvop.Status(3)})
			client := exec.Command(c.program(vop), seedWords...)
			client.Env = []string{"LANG=C.UTF-8"}
			if status := exitOf(t, client); status != 3 {
				t.Errorf("the run without STUB_VOP_DIR: status %d, want the fault's 3", status)
			}
			if c.allowed {
				vop.AllowClearedEnv()
			}
			f.finish()
			want := `env_cleared: a run's environment held no STUB_VOP_DIR: ["api","--adapter","mobile","seed"] (`
			if c.allowed && len(f.messages) != 0 || !c.allowed && (len(f.messages) != 1 || !strings.HasPrefix(f.messages[0], want)) {
				t.Errorf("the test failed with %q", f.messages)
			}
		})
	}
}

// What the helper writes for each key, the program reads as the test meant it.
func TestEveryKeyReachesTheProgram(t *testing.T) {
	t.Parallel()
	t.Run("exact bytes", func(t *testing.T) {
		t.Parallel()
		vop := stubvop.New(t)
		vop.Script("list", stubvop.Script{Answers: []stubvop.Answer{{Status: stubvop.Status(0), Lines: []stubvop.Line{
			stubvop.StdoutText("partial"), stubvop.StderrText("e"), stubvop.StdoutBytes([]byte("ok\r\n\x00\xff")),
			stubvop.StderrBytes(nil), stubvop.Stdout("line")}}}})
		if out, errText, status := run(t, vop.Command("endpoint", "list", "--json", "--show-all")); out != "partialok\r\n\x00\xffline\n" || errText != "e" || status != 0 {
			t.Errorf("%q %q status %d", out, errText, status)
		}
	})
	t.Run("cases by words and patterns", func(t *testing.T) {
		t.Parallel()
		vop := stubvop.New(t)
		vop.Cases("digest",
			stubvop.Script{WhenGlob: map[int]string{3: "star-?"}, Words: 4, Answers: []stubvop.Answer{{Status: stubvop.Status(4)}}},
			stubvop.Script{When: map[int]string{3: "star-10"}, Answers: []stubvop.Answer{{Status: stubvop.Status(5)}}})
		var got []int
		for _, id := range []string{"star-1", "star-10", "star-", "star-é"} {
			_, _, status := run(t, vop.Command("endpoint", "digest", id, "--json"))
			got = append(got, status)
		}
		if fmt.Sprint(got) != "[4 5 0 4]" {
			t.Errorf("statuses %v, want [4 5 0 4]", got)
		}
	})
	t.Run("the input", func(t *testing.T) {
		t.Parallel()
		vop := stubvop.New(t)
		vop.Fault("send", stubvop.Fault{InputContains: []string{`"retry"`}, Status: stubvop.Status(75)})
		var got []string
		for _, input := range []string{"first try", `{"retry": true}`} {
			send := vop.Command("send", "hi")
			send.Stdin = strings.NewReader(input)
			out, _, status := run(t, send)
			got = append(got, fmt.Sprintf("%q %d", out, status))
		}
		if fmt.Sprint(got) != `["QUEUED:hi\n" 0 "" 75]` {
			t.Errorf("runs %s", got)
		}
	})
	if runtime.GOOS == "windows" {
		return // a termination request there is a console's event, not a signal sent here
	}
	t.Run("a run ended cleanly when asked", func(t *testing.T) {
		t.Parallel()
		vop := stubvop.New(t)
		vop.Fault("list", stubvop.Fault{Stdout: []string{"waiting"}, Hang: true,
			OnTerm: &stubvop.OnTerm{Status: stubvop.Status(0), Lines: []stubvop.Line{stubvop.Stderr("vop: interrupted")}}})
		list := vop.Command("endpoint", "list", "--json", "--show-all")
		var errText strings.Builder
		list.Stderr = &errText
		lineOf(t, list, started(t, list), patience)
		list.Process.Signal(syscall.SIGTERM)
		if err := <-ended(list); err != nil || errText.String() != "vop: interrupted\n" {
			t.Errorf("after SIGTERM: %v %q, want status 0 and its line", err, errText.String())
		}
	})
	t.Run("a request ignored", func(t *testing.T) {
		t.Parallel()
		vop := stubvop.New(t)
		vop.Fault("list", stubvop.Fault{Stdout: []string{"waiting"}, Hang: true, OnTerm: &stubvop.OnTerm{Ignore: true}})
		list := vop.Command("endpoint", "list", "--json", "--show-all")
		lineOf(t, list, started(t, list), patience)
		list.Process.Signal(syscall.SIGTERM)
		done := ended(list)
		select {
		case err := <-done:
			t.Fatalf("SIGTERM ended it: %v", err)
		case <-time.After(300 * time.Millisecond):
		}
		list.Process.Kill()
		var exit *exec.ExitError
		if err := <-done; !errors.As(err, &exit) || exit.Sys().(syscall.WaitStatus).Signal() != syscall.SIGKILL {
			t.Errorf("after SIGKILL: %v", err)
		}
	})
}

// The portable POSIX build cannot learn the path it was started by, and never looks beside it;
// the build that runs the suite says so.
func skipIfBlindToItsPath(t *testing.T) {
	t.Helper()
	if os.Getenv("STUB_VOP_BLIND_TO_ITS_PATH") == "1" {
		t.Skip("this build of the program never looks beside itself (the portable one)")
	}
}
