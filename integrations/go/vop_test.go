// How a go test drives `vop` through stubvop: every test has its own program on PATH and its
// own handshake directory from stubvop.New, and runs `vop` as the software under test would.
package stubvop_test

import (
	"bufio"
	"encoding/json"
	"errors"
	"fmt"
	"io/fs"
	"os"
	"os/exec"
	"path/filepath"
	"reflect"
	"regexp"
	"runtime"
	"strings"
	"sync"
	"testing"
	"time"

	"stubvop"
)

const event = `<EVENT type="msg" from="agent-a" json="{&quot;msg-id&quot;:&quot;in-1&quot;}">ping from subnet</EVENT>` + "\n"

// patience bounds every wait on a run of the program in this suite: far longer than any answer
// takes, and well inside the run script's time-out. A run that is not there by then is killed
// and fails its test, rather than holding the suite until the test binary is killed, which
// would leave the run behind (a killed test binary runs no cleanups).
const patience = time.Minute

// ended waits for cmd, which has started, to end.
func ended(cmd *exec.Cmd) <-chan error {
	done := make(chan error, 1)
	go func() { done <- cmd.Wait() }()
	return done
}

// run runs cmd to its end and gives what it printed and its exit status. Standard input is
// empty (the null device) unless cmd.Stdin says otherwise, so `send` answers at once.
func run(t *testing.T, cmd *exec.Cmd) (string, string, int) {
	t.Helper()
	var stdout, stderr strings.Builder
	cmd.Stdout, cmd.Stderr = &stdout, &stderr
	status := exitOf(t, cmd)
	return stdout.String(), stderr.String(), status
}

// exitOf runs cmd, its streams set, to its end and gives its exit status.
func exitOf(t *testing.T, cmd *exec.Cmd) int {
	t.Helper()
	if err := cmd.Start(); err != nil {
		t.Fatal(err)
	}
	done := ended(cmd)
	var err error
	select {
	case err = <-done:
	case <-time.After(patience):
		cmd.Process.Kill()
		<-done
		t.Fatalf("%q had not ended after %v", cmd.Args, patience)
	}
	return statusOf(t, err)
}

// statusOf is the exit status that a command's Wait gave as err.
func statusOf(t *testing.T, err error) int {
	t.Helper()
	var exit *exec.ExitError
	if errors.As(err, &exit) {
		return exit.ExitCode()
	} else if err != nil {
		t.Fatal(err)
	}
	return 0
}

// started starts cmd with its standard output on a pipe, for lineOf to read.
func started(t *testing.T, cmd *exec.Cmd) *bufio.Reader {
	t.Helper()
	stdout, err := cmd.StdoutPipe()
	if err != nil {
		t.Fatal(err)
	}
	if err := cmd.Start(); err != nil {
		t.Fatal(err)
	}
	return bufio.NewReader(stdout)
}

// lineOf gives the next line that cmd prints on out, with its line feed. A line that has not
// come within the time given kills cmd (which ends the read) and fails the test.
func lineOf(t testing.TB, cmd *exec.Cmd, out *bufio.Reader, within time.Duration) string {
	t.Helper()
	type read struct {
		line string
		err  error
	}
	done := make(chan read, 1)
	go func() {
		line, err := out.ReadString('\n')
		done <- read{line, err}
	}()
	select {
	case r := <-done:
		return r.line
	case <-time.After(within):
		cmd.Process.Kill()
		<-done
		t.Fatalf("%q printed no line within %v", cmd.Args, within)
		return ""
	}
}

// failure stands in for the test given to a helper, so that the test can see the helper fail
// it: it keeps the failures and the cleanups, which finish runs as the end of a test would.
type failure struct {
	testing.TB
	messages []string
	cleanups []func()
}

func (f *failure) Helper() {}

func (f *failure) Errorf(format string, args ...any) {
	f.messages = append(f.messages, fmt.Sprintf(format, args...))
}

func (f *failure) Fatalf(format string, args ...any) {
	f.Errorf(format, args...)
	runtime.Goexit()
}

func (f *failure) Cleanup(cleanup func()) { f.cleanups = append(f.cleanups, cleanup) }

func (f *failure) finish() {
	for i := len(f.cleanups) - 1; i >= 0; i-- {
		f.cleanups[i]()
	}
}

// shell gives a command that runs script as the platform's shell does.
func shell(script string) *exec.Cmd {
	if runtime.GOOS == "windows" {
		return exec.Command("cmd", "/c", script)
	}
	return exec.Command("sh", "-c", script)
}

func TestReplies(t *testing.T) {
	t.Parallel()
	vop := stubvop.New(t)
	vop.ExpectRefusals()
	if out, _, _ := run(t, vop.Command("send", "hello")); out != "QUEUED:hello\n" {
		t.Errorf("send: %q", out)
	}
	var listing struct {
		Self struct{ ID string }
	}
	out, _, _ := run(t, vop.Command("endpoint", "list", "--json", "--show-all"))
	if err := json.Unmarshal([]byte(out), &listing); err != nil || listing.Self.ID != "mobile-gw" {
		t.Errorf("list: %q (%v)", out, err)
	}
	if _, errText, status := run(t, vop.Command("send")); status != 2 || errText != "stub-vop: unexpected args [\"send\"]\n" {
		t.Errorf("refusal: %d %q", status, errText)
	}
}

// The software under test runs with vop.Env, so that the `vop` it finds on PATH is the stub's.
func TestClientGetsOneEventPerArming(t *testing.T) {
	t.Parallel()
	vop := stubvop.New(t)
	vop.Arm()
	client := shell("vop api --adapter mobile poll inbox && vop api --adapter mobile poll inbox")
	client.Env = vop.Env
	out, errText, status := run(t, client)
	if status != 0 || strings.Count(out, "</EVENT>") != 1 || !vop.Fired() {
		t.Errorf("client: %q %q status %d, fired %v", out, errText, status, vop.Fired())
	}
}

// However many polls run at once on one armed directory, exactly one prints the event.
func TestParallelPollsGiveOneEvent(t *testing.T) {
	t.Parallel()
	vop := stubvop.New(t)
	poll := func() string {
		out, _, _ := run(t, vop.Command("api", "--adapter", "mobile", "poll", "inbox"))
		return out
	}
	if out := poll(); out != "" || vop.Fired() {
		t.Fatalf("unarmed: %q, fired %v", out, vop.Fired())
	}
	vop.Arm()
	var mu sync.Mutex
	events := 0
	var wg sync.WaitGroup
	for i := 0; i < 16; i++ {
		wg.Add(1)
		go func() {
			defer wg.Done()
			out := poll()
			mu.Lock()
			defer mu.Unlock()
			if out == event {
				events++
			} else if out != "" {
				t.Errorf("poll: %q", out)
			}
		}()
	}
	wg.Wait()
	if events != 1 || !vop.Fired() {
		t.Errorf("%d events (fired %v), want 1", events, vop.Fired())
	}
	vop.Rearm()
	if out := poll(); out != event {
		t.Errorf("after Rearm: %q", out)
	}
}

// The stream never ends by itself; the test leaves it running, and the end of the test ends it.
func TestFollowStream(t *testing.T) {
	t.Parallel()
	follow := stubvop.New(t).Command("endpoint", "digest", "star-1", "--follow", "--json")
	out := started(t, follow)
	for version := 1; version <= 2; version++ {
		var record struct{ Version int }
		if line := lineOf(t, follow, out, patience); json.Unmarshal([]byte(line), &record) != nil || record.Version != version {
			t.Fatalf("record %d: %q", version, line)
		}
	}
	if line := lineOf(t, follow, out, patience); line != "\n" {
		t.Errorf("keep-alive: %q", line)
	}
}

func TestProgramStillRunningIsEndedWithTheTest(t *testing.T) {
	t.Parallel()
	var listen *exec.Cmd
	ran := t.Run("listen", func(t *testing.T) {
		listen = stubvop.New(t).Command("api", "--adapter", "mobile", "listen")
		if line := lineOf(t, listen, started(t, listen), patience); line != "READY:stub\n" {
			t.Fatalf("listen: %q", line)
		}
	})
	if !ran || listen == nil || listen.Process == nil {
		return // the subtest failed or was skipped, and says why
	}
	select {
	case err := <-ended(listen):
		if err == nil {
			t.Error("listen ended by itself")
		}
	case <-time.After(20 * time.Second):
		listen.Process.Kill()
		t.Error("listen still runs after its test ended")
	}
}

// A decoy `vop` comes first on the test's own PATH: the program must be reached through the
// stub's directory and environment, never by a lookup of the name on the test's PATH.
func TestVopIsTheStubsNotTheFirstOnPath(t *testing.T) {
	if runtime.GOOS == "windows" {
		t.Skip("the decoy is a shell script")
	}
	decoy := t.TempDir()
	script := "#!/bin/sh\necho \"decoy vop ran: $*\" >&2\nexit 97\n"
	if err := os.WriteFile(filepath.Join(decoy, "vop"), []byte(script), 0o755); err != nil {
		t.Fatal(err)
	}
	t.Setenv("PATH", decoy+string(os.PathListSeparator)+os.Getenv("PATH"))
	vop := stubvop.New(t)

	child := shell("vop api --adapter mobile seed")
	child.Env = vop.Env
	for name, cmd := range map[string]*exec.Cmd{"Command": vop.Command("api", "--adapter", "mobile", "seed"), "a child with Env": child} {
		if out, errText, status := run(t, cmd); out != "SEEDED:stub\n" || status != 0 {
			t.Errorf("%s: %q %q status %d", name, out, errText, status)
		}
	}
	vop.Setenv()
	if found, err := exec.LookPath("vop"); err != nil || found != filepath.Join(vop.BinDir, "vop") {
		t.Errorf("after Setenv, vop on the test's PATH is %q (%v)", found, err)
	}
	if os.Getenv("STUB_VOP_DIR") != vop.Dir {
		t.Errorf("after Setenv, STUB_VOP_DIR is %q", os.Getenv("STUB_VOP_DIR"))
	}
}

func TestCallsRecordEveryRun(t *testing.T) {
	t.Parallel()
	vop := stubvop.New(t)
	vop.ExpectRefusals()
	run(t, vop.Command("api", "--adapter", "mobile", "bind", `dev "1"`))
	run(t, vop.Command("nonsense"))
	send := vop.Command("send", "hi")
	send.Stdin = strings.NewReader("payload\n")
	run(t, send)
	want := []stubvop.Call{
		{Args: []string{"api", "--adapter", "mobile", "bind", `dev "1"`}},
		{Args: []string{"nonsense"}, Refused: true},
		{Args: []string{"send", "hi"}, Stdin: []byte("payload\n"), StdinBytes: 8},
	}
	if got := vop.Calls(); !reflect.DeepEqual(got, want) {
		t.Errorf("Calls() = %#v\nwant %#v", got, want)
	}
}

// With log-cwd and log-env in the directory, each record carries the run's working directory
// and the variables named, as they were, bytes that are not text too.
func TestCallsCarryCwdAndEnv(t *testing.T) {
	t.Parallel()
	vop := stubvop.New(t)
	if err := os.WriteFile(filepath.Join(vop.Dir, "log-cwd"), nil, 0o644); err != nil {
		t.Fatal(err)
	}
	if err := os.WriteFile(filepath.Join(vop.Dir, "log-env"), []byte("PROFILE\nUNSET\nRAW\n"), 0o644); err != nil {
		t.Fatal(err)
	}
	here, raw := t.TempDir(), "not text \xff"
	if runtime.GOOS != "windows" { // a name and a value there are UTF-16
		here = filepath.Join(here, "w\xffd")
		if err := os.Mkdir(here, 0o755); err != nil {
			t.Fatal(err)
		}
	} else {
		raw = "text"
	}
	seed := vop.Command("api", "--adapter", "mobile", "seed")
	seed.Dir = here
	if resolved, err := filepath.EvalSymlinks(here); err == nil {
		here = resolved // as the system tells the run its directory
	}
	seed.Env = append(vop.Env, "PROFILE=ci", "RAW="+raw)
	run(t, seed)
	profile := "ci"
	want := stubvop.Call{Args: []string{"api", "--adapter", "mobile", "seed"}, Cwd: here,
		Env: map[string]*string{"PROFILE": &profile, "UNSET": nil, "RAW": &raw}}
	if calls := vop.Calls(); len(calls) != 1 || !reflect.DeepEqual(calls[0], want) {
		t.Errorf("Calls() = %#v\nwant [%#v]", calls, want)
	}
}

func TestFaults(t *testing.T) {
	t.Parallel()
	for _, c := range []struct {
		command string
		words   []string
		fault   stubvop.Fault
		stdout  string
		stderr  string
		status  int
	}{
		{"bind", []string{"api", "--adapter", "mobile", "bind", "dev-1"}, stubvop.Fault{}, "", "", 1},
		{"seed", []string{"api", "--adapter", "mobile", "seed"},
			stubvop.Fault{Status: stubvop.Status(3), Stderr: []string{"vop: gateway unreachable"}},
			"", "vop: gateway unreachable\n", 3},
		{"list", []string{"endpoint", "list", "--json", "--show-all"},
			stubvop.Fault{Status: stubvop.Status(0), Stdout: []string{`{"self":`}}, "{\"self\":\n", "", 0},
		{"send", []string{"send", "hi"},
			stubvop.Fault{Status: stubvop.Status(0), Stdout: []string{"QUEUED:other", ""}, Stderr: []string{"slow"}},
			"QUEUED:other\n\n", "slow\n", 0},
		{"follow", []string{"endpoint", "digest", "star-1", "--follow", "--json"}, stubvop.Fault{Status: stubvop.Status(4)}, "", "", 4},
		{"digest", []string{"endpoint", "digest", "star-1", "--json"}, stubvop.Fault{Status: stubvop.Status(255)}, "", "", 255},
		{"after", []string{"endpoint", "digest", "star-1", "--json", "--after", "5"}, stubvop.Fault{Stdout: []string{"{}"}}, "{}\n", "", 1},
	} {
		c := c
		t.Run(c.command, func(t *testing.T) {
			t.Parallel()
			vop := stubvop.New(t)
			vop.Fault(c.command, c.fault)
			if out, errText, status := run(t, vop.Command(c.words...)); out != c.stdout || errText != c.stderr || status != c.status {
				t.Errorf("faulted: %q %q status %d; want %q %q %d", out, errText, status, c.stdout, c.stderr, c.status)
			}
			vop.ClearFault(c.command)
			if c.command != "follow" {
				if _, errText, status := run(t, vop.Command(c.words...)); status != 0 {
					t.Errorf("after ClearFault: status %d %q", status, errText)
				}
			}
			if calls := vop.Calls(); len(calls) == 0 || calls[0].Fault != "fault-"+c.command || calls[0].Answer != 1 {
				t.Errorf("the call log has %#v, want the first run given answer 1 of fault-%s", calls, c.command)
			}
		})
	}
}

func TestFaultOnceDelayAndHang(t *testing.T) {
	t.Parallel()
	vop := stubvop.New(t)
	seed := func() int {
		_, _, status := run(t, vop.Command("api", "--adapter", "mobile", "seed"))
		return status
	}
	vop.Fault("seed", stubvop.Fault{Status: stubvop.Status(5), Once: true})
	if first, second := seed(), seed(); first != 5 || second != 0 {
		t.Errorf("once: statuses %d then %d, want 5 then 0", first, second)
	}

	// A faulted poll spends nothing: the arming waits for the first poll that is not faulted.
	vop.Arm()
	vop.Fault("poll", stubvop.Fault{})
	poll := vop.Command("api", "--adapter", "mobile", "poll", "inbox")
	if out, _, status := run(t, poll); out != "" || status != 1 || vop.Fired() {
		t.Errorf("faulted poll: %q status %d, fired %v", out, status, vop.Fired())
	}
	vop.ClearFault("poll")
	if out, _, _ := run(t, vop.Command("api", "--adapter", "mobile", "poll", "inbox")); out != event {
		t.Errorf("poll after ClearFault: %q", out)
	}

	vop.Fault("seed", stubvop.Fault{Status: stubvop.Status(0), Stdout: []string{"late"}, Delay: 300 * time.Millisecond})
	begun := time.Now()
	if status := seed(); status != 0 || time.Since(begun) < 300*time.Millisecond {
		t.Errorf("delay: status %d after %v", status, time.Since(begun))
	}

	vop.Fault("list", stubvop.Fault{Stdout: []string{"partial"}, Hang: true})
	hang := vop.Command("endpoint", "list", "--json", "--show-all")
	if line := lineOf(t, hang, started(t, hang), patience); line != "partial\n" {
		t.Fatalf("hang: %q", line)
	}
	select {
	case <-ended(hang):
		t.Error("a hanging run ended by itself")
	case <-time.After(300 * time.Millisecond):
	}
}

// Runs that a script answers, in turn, with both streams read as one.
func TestScriptedAnswers(t *testing.T) {
	t.Parallel()
	type seedRun struct{ extra, printed string }
	for _, c := range []struct {
		name   string
		script stubvop.Script
		runs   []seedRun // a word after "seed", and what the run printed then its status
	}{
		{"lines across the streams in order, then the reply",
			stubvop.Script{Answers: []stubvop.Answer{{Status: stubvop.Status(3), Reply: true,
				Lines: []stubvop.Line{stubvop.Stderr("one"), stubvop.Stdout("two"), stubvop.Stderr(""), stubvop.Stdout(" four ")}}}},
			[]seedRun{{"", "one\ntwo\n\n four \nSEEDED:stub\n 3"}}},
		{"answers taken away after the last",
			stubvop.Script{Answers: []stubvop.Answer{{Status: stubvop.Status(5)}, {Status: stubvop.Status(6), Times: 2}}, Once: true},
			[]seedRun{{"", " 5"}, {"", " 6"}, {"", " 6"}, {"", "SEEDED:stub\n 0"}, {"", "SEEDED:stub\n 0"}}},
		{"words that must all match",
			stubvop.Script{When: map[int]string{1: "api", 5: "again"}, Answers: []stubvop.Answer{{Status: stubvop.Status(7)}}},
			[]seedRun{{"", "SEEDED:stub\n 0"}, {"again", " 7"}, {"Again", "SEEDED:stub\n 0"}, {"again", " 7"}}},
	} {
		c := c
		t.Run(c.name, func(t *testing.T) {
			t.Parallel()
			vop := stubvop.New(t)
			vop.Script("seed", c.script)
			var got, want []string
			for _, r := range c.runs {
				words := []string{"api", "--adapter", "mobile", "seed"}
				if r.extra != "" {
					words = append(words, r.extra)
				}
				cmd := vop.Command(words...)
				var both strings.Builder
				cmd.Stdout, cmd.Stderr = &both, &both
				status := exitOf(t, cmd)
				got = append(got, fmt.Sprintf("%s %d", both.String(), status))
				want = append(want, r.printed)
			}
			if !reflect.DeepEqual(got, want) {
				t.Errorf("runs %q, want %q", got, want)
			}
		})
	}
}

// A delay waits at its place: the lines above it are out before it starts.
func TestADelayWaitsAtItsPlace(t *testing.T) {
	t.Parallel()
	vop := stubvop.New(t)
	vop.Script("list", stubvop.Script{Answers: []stubvop.Answer{{Status: stubvop.Status(0),
		Lines: []stubvop.Line{stubvop.Stdout("early"), stubvop.Delay(400 * time.Millisecond), stubvop.Stdout("late")}}}})
	list := vop.Command("endpoint", "list", "--json", "--show-all")
	out := started(t, list)
	if line := lineOf(t, list, out, patience); line != "early\n" {
		t.Fatalf("first line %q", line)
	}
	// Timed from the read of the first line, which comes a little after its write: a delay
	// waited before every line would leave next to nothing between the two.
	began := time.Now()
	if line := lineOf(t, list, out, patience); line != "late\n" || time.Since(began) < 200*time.Millisecond {
		t.Errorf("second line %q after %v, want it after the delay", line, time.Since(began))
	}
}

// A run refused for words that no command answers, or for a fault file written wrong by hand,
// fails its test when the test ends, and so does the wrong file, each on a line of its own.
func TestRefusedRunsFailTheirTest(t *testing.T) {
	t.Parallel()
	f := &failure{TB: t}
	vop := stubvop.New(f)
	if err := os.WriteFile(filepath.Join(vop.Dir, "fault-seed"), []byte("status 256\n"), 0o644); err != nil {
		t.Fatal(err)
	}
	for _, words := range [][]string{{"api", "--adapter", "mobile", "seed"}, {"frobnicate"}, {"send", "hi"}} {
		run(t, vop.Command(words...))
	}
	f.finish()
	const why = " (its words match no command, or its command's fault file is wrong: the run's standard error says which)"
	want := []string{
		`refused: vop refused a run: ["api","--adapter","mobile","seed"]` + why,
		`refused: vop refused a run: ["frobnicate"]` + why,
		"wrong_fault: stub-vop: " + filepath.Join(vop.Dir, "fault-seed") + ":1: status 256 is out of range (0 to 255)",
	}
	if !reflect.DeepEqual(f.messages, want) {
		t.Errorf("the test failed with %q\nwant %q", f.messages, want)
	}
}

// A client's error path when vop is not installed, or cannot start, takes one line of the test.
// A decoy vop further on the test's PATH must not stand in for the one taken away.
func TestVopTakenAway(t *testing.T) {
	if runtime.GOOS == "windows" {
		t.Skip("the client is a shell script")
	}
	decoy := t.TempDir()
	if err := os.WriteFile(filepath.Join(decoy, "vop"), []byte("#!/bin/sh\nexit 97\n"), 0o755); err != nil {
		t.Fatal(err)
	}
	t.Setenv("PATH", os.Getenv("PATH")+string(os.PathListSeparator)+decoy)
	for _, c := range []struct {
		name  string
		take  func(*stubvop.Stub)
		says  string // what the shell says of a command it cannot find or cannot run
		start error  // what starting Command gives
	}{
		{"missing", (*stubvop.Stub).Missing, "not found", fs.ErrNotExist},
		{"not executable", (*stubvop.Stub).NotExecutable, "Permission denied", fs.ErrPermission},
	} {
		t.Run(c.name, func(t *testing.T) {
			vop := stubvop.New(t)
			c.take(vop)
			client := shell("vop api --adapter mobile seed")
			client.Env = vop.Env
			if out, errText, status := run(t, client); status < 126 || !strings.Contains(errText, c.says) {
				t.Errorf("the client: %q %q status %d, want the shell's %q", out, errText, status, c.says)
			}
			if err := vop.Command("api", "--adapter", "mobile", "seed").Start(); !errors.Is(err, c.start) {
				t.Errorf("Command's start: %v, want %v", err, c.start)
			}
			vop.AssertNotCalled(stubvop.AnyWords)
			// The rest of the test's PATH is still there for the client's other programs.
			if _, _, status := run(t, shell("sh -c true")); status != 0 {
				t.Errorf("sh on the PATH: status %d", status)
			}
		})
	}
}

// What the helpers report is placed at the test's own line, not at one of the helper's: each
// line marked "reported here" below must be named, with its report, when the test fails.
func TestReportsNameTheTestsLines(t *testing.T) {
	if os.Getenv("STUBVOP_FAILING_ON_PURPOSE") != "" {
		failOnPurpose(t)
		return
	}
	test := exec.Command(os.Args[0], "-test.run=^TestReportsNameTheTestsLines$", "-test.v")
	test.Env = append(os.Environ(), "STUBVOP_FAILING_ON_PURPOSE=1")
	out, _ := test.CombinedOutput()
	source, err := os.ReadFile("vop_test.go")
	if err != nil {
		t.Fatal(err)
	}
	marks := 0
	// A build that never looks beside itself cannot see the run with a cleared environment.
	blind := os.Getenv("STUB_VOP_BLIND_TO_ITS_PATH") == "1"
	for number, line := range strings.Split(string(source), "\n") {
		_, says, marked := strings.Cut(line, "// reported "+"here: ")
		if !marked {
			continue
		}
		marks++
		if blind && strings.Contains(says, "held no STUB_VOP_DIR") {
			continue
		}
		want := regexp.MustCompile(fmt.Sprintf(`\svop_test\.go:%d: [^\n]*%s`, number+1, regexp.QuoteMeta(says)))
		if !want.Match(out) {
			t.Errorf("no report at vop_test.go:%d saying %q in:\n%s", number+1, says, out)
		}
	}
	if marks != 7 {
		t.Errorf("%d marked lines", marks)
	}
}

func failOnPurpose(t *testing.T) {
	t.Run("a refused run", func(t *testing.T) {
		vop := stubvop.New(t) // reported here: refused: vop refused a run: ["frobnicate"]
		run(t, vop.Command("frobnicate"))
	})
	t.Run("a log emptied by the test", func(t *testing.T) {
		vop := stubvop.New(t) // reported here: log_changed: the call log
		vop.ExpectRefusals()
		run(t, vop.Command("frobnicate"))
		os.WriteFile(filepath.Join(vop.Dir, "calls.jsonl"), nil, 0o644)
	})
	t.Run("a damaged line", func(t *testing.T) {
		vop := stubvop.New(t)
		vop.ExpectRefusals()
		os.WriteFile(filepath.Join(vop.Dir, "calls.jsonl"), []byte("{\n"), 0o644)
		vop.Calls() // reported here: skipped a damaged line
	})
	t.Run("a wrong fault", func(t *testing.T) {
		vop := stubvop.New(t)
		vop.Fault("seed", stubvop.Fault{Status: stubvop.Status(256)}) // reported here: fault-seed:1: status 256 is out of range (0 to 255)
	})
	t.Run("an assertion", func(t *testing.T) {
		stubvop.New(t).AssertCalled("seed") // reported here: no run of vop had the words ["seed"]
	})
	t.Run("an answer no run used", func(t *testing.T) {
		vop := stubvop.New(t) // reported here: unused: the fault for seed left 1 of its 1 answer unused
		vop.Fault("seed", stubvop.Fault{})
	})
	t.Run("a run without the directory in its environment", func(t *testing.T) {
		vop := stubvop.New(t) // reported here: env_cleared: a run's environment held no STUB_VOP_DIR
		client := exec.Command(filepath.Join(vop.BinDir, "vop"), "api", "--adapter", "mobile", "seed")
		client.Env = []string{"PATH=" + vop.BinDir}
		client.Run()
	})
}
