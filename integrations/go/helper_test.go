// The helpers themselves, with no program run: what they write, what they read, and how they
// fail the test that misuses them.
package stubvop

import (
	"fmt"
	"os"
	"path/filepath"
	"reflect"
	"regexp"
	"runtime"
	"strings"
	"sync"
	"testing"
	"time"
)

// recorder stands in for the test handed to the helpers, so that a test can see them fail or
// skip it, and run the cleanups they leave when it likes; everything else goes to the real test.
type recorder struct {
	testing.TB
	mu       sync.Mutex
	ended    string
	logged   []string
	errors   []string
	cleanups []func()
}

func (r *recorder) Helper() {}

func (r *recorder) Fatalf(format string, args ...any) {
	r.end("fatal: " + fmt.Sprintf(format, args...))
}

func (r *recorder) Skip(args ...any) { r.end("skip: " + fmt.Sprint(args...)) }

func (r *recorder) Errorf(format string, args ...any) {
	r.mu.Lock()
	defer r.mu.Unlock()
	r.errors = append(r.errors, fmt.Sprintf(format, args...))
}

func (r *recorder) Cleanup(f func()) {
	r.mu.Lock()
	defer r.mu.Unlock()
	r.cleanups = append(r.cleanups, f)
}

// finish runs the cleanups, last first, as the end of a test does.
func (r *recorder) finish() {
	for i := len(r.cleanups) - 1; i >= 0; i-- {
		r.cleanups[i]()
	}
}

func (r *recorder) Logf(format string, args ...any) {
	r.mu.Lock()
	defer r.mu.Unlock()
	r.logged = append(r.logged, fmt.Sprintf(format, args...))
}

func (r *recorder) end(how string) {
	r.mu.Lock()
	r.ended = how
	r.mu.Unlock()
	runtime.Goexit()
}

// attempt runs step as a test of its own goroutine, as Fatal and Skip need, and tells how it
// ended ("" when it returned).
func attempt(t *testing.T, step func(testing.TB)) *recorder {
	r := &recorder{TB: t}
	done := make(chan struct{})
	go func() {
		defer close(done)
		step(r)
	}()
	<-done
	return r
}

// untold gives the test a stub whose end is never judged: for tests of what the helper writes
// and reads, whose files no run of the program ever reads.
func untold(t *testing.T) (*Stub, *recorder) {
	r := &recorder{TB: t}
	return New(r), r
}

func TestNewLaysOutTheTest(t *testing.T) {
	program := os.Getenv("STUB_VOP")
	here, _ := os.Getwd()
	relative, err := filepath.Rel(here, program)
	if err != nil {
		t.Fatal(err)
	}
	t.Setenv("STUB_VOP", relative)
	t.Setenv("STUB_VOP_DIR", "/somewhere/else")
	t.Setenv("PATH", "/usr/bin")
	s := New(t)

	// The client is handed the `vop` that has stub-vop.dir beside it.
	if s.Program != filepath.Join(s.BinDir, vopName()) {
		t.Errorf("Program %q, want BinDir's %s", s.Program, vopName())
	}
	if runtime.GOOS != "windows" {
		if target, err := os.Readlink(s.Program); err != nil || target != program {
			t.Errorf("vop links to %q (%v), want %q", target, err, program)
		}
	}
	if content, err := os.ReadFile(filepath.Join(s.Dir, "calls.jsonl")); err != nil || len(content) != 0 {
		t.Errorf("calls.jsonl: %q, %v; want it empty", content, err)
	}
	// A run whose environment was cleared finds the directory beside the `vop` it was run by.
	if content, err := os.ReadFile(filepath.Join(s.BinDir, "stub-vop.dir")); err != nil || string(content) != s.Dir+"\n" {
		t.Errorf("stub-vop.dir: %q, %v; want the directory %q on one line", content, err, s.Dir)
	}
	var paths, dirs []string
	for _, entry := range s.Env {
		name, value, _ := strings.Cut(entry, "=")
		switch name {
		case "PATH":
			paths = append(paths, value)
		case "STUB_VOP_DIR":
			dirs = append(dirs, value)
		}
	}
	want := s.BinDir + string(os.PathListSeparator) + "/usr/bin"
	if !reflect.DeepEqual(paths, []string{want}) || !reflect.DeepEqual(dirs, []string{s.Dir}) {
		t.Errorf("Env holds PATH %q and STUB_VOP_DIR %q; want only %q and %q", paths, dirs, want, s.Dir)
	}
	one, other := append(s.Env, "A=1"), append(s.Env, "B=2")
	if one[len(one)-1] != "A=1" || other[len(other)-1] != "B=2" {
		t.Error("two appends to Env share one array")
	}
	if names := entries(t, s.Dir); !reflect.DeepEqual(names, []string{"calls.jsonl", "wait-limit"}) {
		t.Errorf("the directory holds %q", names)
	}
}

// Every run may wait ten minutes unless the test says otherwise; the file is in milliseconds.
func TestWaitLimit(t *testing.T) {
	s := New(t)
	path := filepath.Join(s.Dir, "wait-limit")
	for _, c := range []struct {
		limit time.Duration
		want  string // "" for no file
	}{
		{-1, ""}, // New's bound first
		{1500 * time.Millisecond, "1500\n"},
		{time.Nanosecond, "1\n"},
		{1001 * time.Microsecond, "2\n"},
		{0, ""},
		{0, ""},
		{DefaultWaitLimit, "600000\n"},
	} {
		want := c.want
		if c.limit < 0 {
			want = "600000\n"
		} else {
			s.WaitLimit(c.limit)
		}
		content, err := os.ReadFile(path)
		if want == "" && !os.IsNotExist(err) || want != "" && string(content) != want {
			t.Errorf("after WaitLimit(%v): %q (%v), want %q", c.limit, content, err, want)
		}
	}
}

func TestNewWithoutProgram(t *testing.T) {
	empty := t.TempDir()
	const missing = "stubvop: no stub-vop program: set STUB_VOP to the path of a build, or put stub-vop on PATH (a source tree builds it with: cmake --preset release && cmake --build --preset release --target stub-vop)"
	alone, err := os.Executable() // a program with no companion beside it
	if err != nil {
		t.Fatal(err)
	}
	for _, c := range []struct{ name, stubVop, missing, want string }{
		{"neither", "", "", "fatal: " + missing + "; STUB_VOP_MISSING=skip skips instead"},
		{"neither, skips asked for", "", "skip", "skip: " + missing},
		{"neither, another setting", "", "1", "fatal: " + missing + ";"},
		{"a missing file", filepath.Join(empty, "stub-vop"), "", "fatal: stubvop: the program"},
		{"a missing file, skips asked for", filepath.Join(empty, "stub-vop"), "skip", "fatal: stubvop: the program"},
		{"a directory", empty, "", "fatal: stubvop: the program"},
		{"no companion", alone, "", "fatal: stubvop: no stub-vop-check beside the program " + alone + ": "},
	} {
		t.Run(c.name, func(t *testing.T) {
			t.Setenv("STUB_VOP", c.stubVop)
			t.Setenv("STUB_VOP_MISSING", c.missing)
			t.Setenv("PATH", empty)
			r := attempt(t, func(tb testing.TB) { New(tb) })
			if !strings.HasPrefix(r.ended, c.want) || strings.Contains(r.ended, "\n") {
				t.Errorf("ended %q, want one line starting %q", r.ended, c.want)
			}
		})
	}
	// The companion beside the file that the program's path links to.
	if runtime.GOOS != "windows" {
		link := filepath.Join(empty, "stub-vop")
		if err := os.Symlink(os.Getenv("STUB_VOP"), link); err != nil {
			t.Fatal(err)
		}
		t.Setenv("STUB_VOP", link)
		if r := attempt(t, func(tb testing.TB) { New(tb) }); r.ended != "" {
			t.Errorf("a program by a link: %s", r.ended)
		}
	}
}

// write gives command the fault file for f, a Fault, a Script or cases, through the method
// that takes it, and tells that method's name before it is called.
func write(s *Stub, command string, f any, name ...*string) {
	said := func(method string) {
		for _, n := range name {
			*n = method
		}
	}
	switch f := f.(type) {
	case Script:
		said("Script")
		s.Script(command, f)
	case []Script:
		said("Cases")
		s.Cases(command, f...)
	default:
		said("Fault")
		s.Fault(command, f.(Fault))
	}
}

func TestFaultFiles(t *testing.T) {
	for _, c := range []struct {
		name    string
		command string
		fault   any
		file    string
	}{
		{"the default", "send", Fault{}, "status 1\n"},
		{"every key", "list",
			Fault{Status: Status(0), Stdout: []string{`{"self":null}`, "", " two  spaces "},
				Stderr: []string{"warn: é"}, Delay: 1500 * time.Millisecond, Hang: true, Once: true},
			"status 0\ndelay 1500\nstdout {\"self\":null}\nstdout \nstdout  two  spaces \nstderr warn: é\nhang\nonce\n"},
		{"the longest delay", "after", Fault{Status: Status(255), Delay: MaxDelay}, "status 255\ndelay 86400000\n"},
		{"answers in turn", "seed",
			Script{Answers: []Answer{{Status: Status(1), Lines: []Line{Stderr("vop: busy")}, Times: 2}, {Reply: true}}},
			"status 1\nstderr vop: busy\ntimes 2\nthen\nreply\n"},
		{"an answer of defaults", "bind", Script{Answers: []Answer{{Times: 3}, {Status: Status(0)}}},
			"times 3\nthen\nstatus 0\n"},
		{"lines in order across the streams", "send",
			Script{Answers: []Answer{{Status: Status(3), Reply: true,
				Lines: []Line{Stdout("a"), Delay(5 * time.Millisecond), Stderr("b"), Delay(0), Stdout(""), Stderr(" c ")}}}},
			"status 3\nstdout a\ndelay 5\nstderr b\ndelay 0\nstdout \nstderr  c \nreply\n"},
		{"when, signal, hang and once", "digest",
			Script{When: map[int]string{3: "star 2 ", 1: "endpoint", MaxWord: "é"},
				Answers: []Answer{{Signal: "SEGV"}, {Lines: []Line{Stdout("partial")}, Hang: true, Times: MaxTimes}}, Once: true},
			"when 1 endpoint\nwhen 3 star 2 \nwhen 1000000 é\nsignal SEGV\nthen\nstdout partial\nhang\ntimes 1000000\nonce\n"},
		{"a signal with SIG in front", "send", Script{Answers: []Answer{{Signal: "SIGSEGV"}, {Signal: "SIGKILL", Times: 2}}},
			"signal SEGV\nthen\nsignal KILL\ntimes 2\n"},
		// A Fault's fields mean what the same fields of a Script and its Answer mean.
		{"a Fault's reply, signal and when", "digest",
			Fault{Stdout: []string{"warn"}, Reply: true, When: map[int]string{3: "star-2"}, Once: true},
			"when 3 star-2\nstdout warn\nreply\nonce\n"},
		{"a Fault's signal", "send", Fault{Stderr: []string{"vop: out of memory"}, Signal: "SIGSEGV"},
			"stderr vop: out of memory\nsignal SEGV\n"},
		{"a Fault's reply with a status", "seed", Fault{Status: Status(3), Reply: true}, "status 3\nreply\n"},
		{"exact bytes, in order with the lines", "list",
			Script{Answers: []Answer{{Lines: []Line{StdoutText("a b"), Stdout("c"), StderrText(""),
				StdoutBytes([]byte("ok\r\n\x00\xff")), StderrBytes(nil), Delay(0)}}}},
			"stdout-text a b\nstdout c\nstderr-text \nstdout-bytes b2sNCgD/\nstderr-bytes \ndelay 0\n"},
		{"a Fault's end on a termination request", "list",
			Fault{Hang: true, OnTerm: &OnTerm{Status: Status(MaxStatus), Lines: []Line{Stdout("bye"), Stderr("")}}},
			"status 1\nhang\non-term status 255\non-term stdout bye\non-term stderr \n"},
		{"a Fault's conditions", "send",
			Fault{Reply: true, WhenGlob: map[int]string{MaxWord: "*", 1: "s?nd"}, Words: MaxWords, InputContains: []string{"retry", ""}},
			"when-glob 1 s?nd\nwhen-glob 1000000 *\nwords 1000000\ninput-contains retry\ninput-contains \nreply\n"},
		{"cases, each with its conditions, answers and once", "send", []Script{
			{When: map[int]string{1: "send"}, WhenGlob: map[int]string{2: "h*"}, Words: MinWords + 1,
				InputContains: []string{"b c"}, Answers: []Answer{{Status: Status(0)}, {Times: 2}}, Once: true},
			{Words: 1, Answers: []Answer{{Hang: true, OnTerm: &OnTerm{Ignore: true}}}},
			{Answers: []Answer{{Reply: true}}},
		}, "when 1 send\nwhen-glob 2 h*\nwords 2\ninput-contains b c\nstatus 0\nthen\ntimes 2\nonce\n" +
			"case\nwords 1\nhang\non-term ignore\ncase\nreply\n"},
	} {
		t.Run(c.name, func(t *testing.T) {
			s, _ := untold(t)
			write(s, c.command, c.fault)
			if content, err := os.ReadFile(filepath.Join(s.Dir, "fault-"+c.command)); err != nil || string(content) != c.file {
				t.Errorf("fault-%s: %q (%v), want %q", c.command, content, err, c.file)
			}
			if names := entries(t, s.Dir); !reflect.DeepEqual(names, []string{"calls.jsonl", "fault-" + c.command, "wait-limit"}) {
				t.Errorf("the directory holds %q", names)
			}
			s.ClearFault(c.command)
			s.ClearFault(c.command)
			if names := entries(t, s.Dir); !reflect.DeepEqual(names, []string{"calls.jsonl", "wait-limit"}) {
				t.Errorf("after ClearFault the directory holds %q", names)
			}
		})
	}
}

// A mistake in a fault is the test's: it fails there, before any run could read the file. What
// no line of the file can say is refused before it is written; what the program would refuse,
// by the companion, with the program's own message, and the file is taken away again.
func TestWrongFaultsFailTheTest(t *testing.T) {
	for _, c := range []struct {
		name    string
		command string
		fault   any
		want    string
	}{
		{"unknown command", "sned", Fault{}, "no such command; the commands are bind, seed, listen, poll, list, send, follow, digest, after"},
		{"a row's words, not its name", "digest --json", Fault{}, "no such command"},
		{"line feed in stdout", "seed", Fault{Stdout: []string{"a\nstatus 0"}}, `stdout line "a\nstatus 0" holds a line break`},
		{"carriage return in stderr", "seed", Fault{Stderr: []string{"a\r"}}, `stderr line "a\r" holds a line break`},
		{"delay not whole milliseconds", "poll", Fault{Delay: 1500 * time.Microsecond}, "delay 1.5ms is not whole milliseconds"},
		{"no cases", "seed", []Script{}, "no cases"},
		{"a Line made by hand", "seed", Script{Answers: []Answer{{Lines: []Line{{}}}}}, "a Line that is not Stdout, Stderr, StdoutText, StderrText, StdoutBytes, StderrBytes or Delay"},
		{"a line break in a word", "seed", Script{When: map[int]string{2: "a\rb"}, Answers: []Answer{{Reply: true}}}, `When text "a\rb" holds a line break`},
		{"a line break in an OnTerm line", "list", Fault{OnTerm: &OnTerm{Status: Status(0), Lines: []Line{Stderr("a\rb")}}}, "OnTerm: stderr line \"a\\rb\" holds a line break"},
		{"a line break in a case", "seed", []Script{{Words: 4, Answers: []Answer{{Reply: true}}}, {Answers: []Answer{{Times: 2}, {Lines: []Line{Stdout("\n")}}}}},
			`case 2: answer 2: stdout line "\n" holds a line break`},
		// The program's own words, from the companion.
		{"status above 255", "send", Fault{Status: Status(256)}, "fault-send:1: status 256 is out of range (0 to 255)"},
		{"negative delay", "poll", Fault{Delay: -time.Millisecond}, "fault-poll:2: delay takes a decimal number from 0 to 86400000, not \"-1\""},
		{"an empty answer after another", "seed", Script{Answers: []Answer{{Times: 2}, {}}}, "fault-seed:2: then with no answer after it"},
		{"an unknown signal", "seed", Script{Answers: []Answer{{Signal: "SIGTERMINATE"}}}, "fault-seed:1: signal takes one of HUP, INT,"},
		{"a signal and a hang", "seed", Fault{Signal: "KILL", Hang: true}, "fault-seed:2: hang and signal in one answer"},
		{"word 0", "seed", Script{When: map[int]string{0: "api"}, Answers: []Answer{{Reply: true}}}, "fault-seed:1: when 0 is out of range (1 to 1000000)"},
		{"a text that no word can be", "seed", Fault{When: map[int]string{1: "a\x00"}}, "fault-seed:1: when 1 takes a text that a word can be (UTF-8 without NUL), not \"a\\0\""},
		{"input of a command that reads none", "seed", Fault{InputContains: []string{"x"}}, "fault-seed:1: input-contains is for send only"},
		{"an empty OnTerm", "list", Fault{Hang: true, OnTerm: &OnTerm{}}, "fault-list:3: on-term takes ignore, status N"},
		{"a case after one without conditions", "seed", []Script{{Answers: []Answer{{Reply: true}}}, {Words: 4, Answers: []Answer{{Reply: true}}}},
			"fault-seed:2: case that no run reaches: a case above it has no condition"},
	} {
		t.Run(c.name, func(t *testing.T) {
			s, _ := untold(t)
			method := ""
			r := attempt(t, func(tb testing.TB) {
				s.t = tb
				write(s, c.command, c.fault, &method)
			})
			if !strings.HasPrefix(r.ended, fmt.Sprintf("fatal: stubvop: %s(%q): ", method, c.command)) || !strings.Contains(r.ended, c.want) {
				t.Errorf("ended %q, want it to say %q", r.ended, c.want)

			}
			if names := entries(t, s.Dir); !reflect.DeepEqual(names, []string{"calls.jsonl", "wait-limit"}) {
				t.Errorf("the directory holds %q", names)
			}
		})
	}
	s, _ := untold(t)
	r := attempt(t, func(tb testing.TB) {
		s.t = tb
		s.ClearFault("sned")
	})
	if !strings.Contains(r.ended, `ClearFault("sned"): no such command`) {
		t.Errorf("ClearFault ended %q", r.ended)
	}
}

// A run that reads the fault file while the test replaces it sees one whole file or the other.
func TestFaultReplacesTheFileWhole(t *testing.T) {
	s, _ := untold(t)
	many := make([]string, 2000)
	for i := range many {
		many[i] = "line"
	}
	first, second := Fault{Stdout: many, MayGoUnused: true}, Fault{Stderr: many, Status: Status(7)}
	firstFile, _ := faultFile("send", []Script{first.script()})
	secondFile, _ := faultFile("send", []Script{second.script()})
	s.Fault("send", first)
	done := make(chan struct{})
	go func() {
		defer close(done)
		for i := 0; i < 200; i++ {
			s.Fault("send", second)
			s.Fault("send", first)
		}
	}()
	for reading := true; reading; {
		select {
		case <-done:
			reading = false
		default:
		}
		content, err := os.ReadFile(filepath.Join(s.Dir, "fault-send"))
		if err != nil && runtime.GOOS == "windows" {
			continue // the name is held for the moment of the rename: a sharing violation
		}
		if err != nil || (string(content) != string(firstFile) && string(content) != string(secondFile)) {
			t.Fatalf("read %d bytes (%v), neither fault whole", len(content), err)
		}
	}
	if names := entries(t, s.Dir); !reflect.DeepEqual(names, []string{"calls.jsonl", "fault-send", "wait-limit"}) {
		t.Errorf("the directory holds %q", names)
	}
}

func TestCallsReadsTheLog(t *testing.T) {
	s, _ := untold(t)
	log := strings.Join([]string{
		`{"args":["api","--adapter","mobile","seed"]}`,
		`{"args":["send","hi"],"stdin":"payload\n","stdin_bytes":8}`,
		`{"args":["send"`,
		`["api","--adapter","mobile","seed"]`,
		`{"args":["send","hi"],"fault":"fault-send","stdin":"","stdin_bytes":0}`,
		``,
		`{"fault":"fault-seed"}`,
		`{"args":["send","x"],"stdin_base64":"not base64!","stdin_bytes":3}`,
		`{"args":["send","b"],"stdin_base64":"/wA=","stdin_bytes":20000,"stdin_truncated":true}`,
		`{"args":[],"later":"members are for later readers"}`,
		`{"args":["endpoint","digest","7","--json"],"fault":"fault-digest","answer":2}`,
		`{"args":["frobnicate"],"refused":true}`,
		`{"args":["seed"],"cwd":"/w d","env":{"A":"1","B":null,"C":""}}`,
		`{"args":["seed"],"cwd_base64":"L3f/","env":{"A":null,"B":null},"env_base64":{"A":"/w=="}}`,
		`{"args":["seed"],"cwd":null,"env":{}}`,
		`{"args":["seed"],"cwd_base64":"?"}`,
		`{"args":["seed"],"env":{"A":null},"env_base64":{"A":"?"}}`,
		`{"args":["digest"],"fault":"fault-digest","answer":1,"case":2,"fault_version":"0123456789abcdef"}`,
	}, "\n")
	path := filepath.Join(s.Dir, "calls.jsonl")
	if err := os.WriteFile(path, []byte(log), 0o644); err != nil {
		t.Fatal(err)
	}
	one, empty, notText := "1", "", "\xff"
	r := attempt(t, func(tb testing.TB) {
		s.t = tb
		got := s.Calls()
		want := []Call{
			{Args: []string{"api", "--adapter", "mobile", "seed"}},
			{Args: []string{"send", "hi"}, Stdin: []byte("payload\n"), StdinBytes: 8},
			{Args: []string{"send", "hi"}, Fault: "fault-send", Stdin: []byte{}},
			{Args: []string{"send", "b"}, Stdin: []byte{0xff, 0}, StdinBytes: 20000, StdinTruncated: true},
			{Args: []string{}},
			{Args: []string{"endpoint", "digest", "7", "--json"}, Fault: "fault-digest", Answer: 2},
			{Args: []string{"frobnicate"}, Refused: true},
			{Args: []string{"seed"}, Cwd: "/w d", Env: map[string]*string{"A": &one, "B": nil, "C": &empty}},
			{Args: []string{"seed"}, Cwd: "/w\xff", Env: map[string]*string{"A": &notText, "B": nil}},
			{Args: []string{"seed"}, Env: map[string]*string{}},
			{Args: []string{"digest"}, Fault: "fault-digest", Answer: 1, Case: 2, FaultVersion: "0123456789abcdef"},
		}
		if !reflect.DeepEqual(got, want) {
			t.Errorf("Calls() = %#v\nwant %#v", got, want)
		}
	})
	if r.ended != "" {
		t.Fatalf("Calls ended the test: %s", r.ended)
	}
	var warned []string
	for _, line := range r.logged {
		warned = append(warned, strings.SplitN(line, " skipped a damaged line", 2)[0])
	}
	var want []string
	for _, number := range []int{3, 4, 6, 7, 8, 16, 17} {
		want = append(want, fmt.Sprintf("stubvop: %s:%d:", path, number))
	}
	if !reflect.DeepEqual(warned, want) {
		t.Errorf("warnings %q\nwant them to start %q", r.logged, want)
	}
	// A log of whole records only, its last line with or without its line feed, warns of nothing.
	for _, clean := range []string{
		"{\"args\":[\"seed\"]}\n{\"args\":[\"send\",\"hi\"],\"stdin\":\"\",\"stdin_bytes\":0}\n",
		"{\"args\":[\"seed\"]}",
		"",
	} {
		if err := os.WriteFile(path, []byte(clean), 0o644); err != nil {
			t.Fatal(err)
		}
		r := attempt(t, func(tb testing.TB) {
			s.t = tb
			s.Calls()
		})
		if r.ended != "" || len(r.logged) != 0 {
			t.Errorf("a clean log %q: ended %q, warned %q", clean, r.ended, r.logged)
		}
	}
}

// A verdict that the companion cannot give fails the test with its reason.
func TestAnEndNotJudged(t *testing.T) {
	r := &recorder{TB: t}
	s := New(r)
	if err := os.RemoveAll(s.Dir); err != nil {
		t.Fatal(err)
	}
	r.finish()
	if want := "stub-vop-check could not judge the test's directory: no directory at that path"; !reflect.DeepEqual(r.errors, []string{want}) {
		t.Errorf("the test failed with %q, want %q", r.errors, want)
	}
}

// A fault file that the companion cannot judge fails the test, saying why, and stays in place.
func TestAFaultNotJudged(t *testing.T) {
	if runtime.GOOS == "windows" {
		t.Skip("the companion that cannot judge is a shell script")
	}
	notJudging := filepath.Join(t.TempDir(), "stub-vop-check")
	if err := os.WriteFile(notJudging, []byte("#!/bin/sh\necho '{\"findings\":[],\"verdict\":\"not judged\",\"reason\":\"no file at '\"$2\"'\"}'\nexit 2\n"), 0o755); err != nil {
		t.Fatal(err)
	}
	for _, c := range []struct{ name, check, want string }{
		{"status 2", notJudging, "fatal: stub-vop-check could not judge the fault file: no file at "},
		{"a companion that cannot be run", filepath.Join(t.TempDir(), "stub-vop-check"), "fatal: stub-vop-check could not judge the fault file: stub-vop-check could not be run: "},
	} {
		t.Run(c.name, func(t *testing.T) {
			s, _ := untold(t)
			s.check = c.check
			r := attempt(t, func(tb testing.TB) {
				s.t = tb
				s.Fault("seed", Fault{})
			})
			if !strings.HasPrefix(r.ended, c.want) {
				t.Errorf("ended %q, want it to start %q", r.ended, c.want)
			}
			if _, err := os.Stat(filepath.Join(s.Dir, "fault-seed")); err != nil {
				t.Errorf("the fault file is not left in place: %v", err)
			}
		})
	}
}

// The companion is told that a run of Command is the test's own only while it runs: one that
// was waited for has given its pid back, which a client's run may have by the test's end.
func TestOwnRunsAreTheLiveOnes(t *testing.T) {
	r := &recorder{TB: t}
	s := New(r)
	seed := []string{"api", "--adapter", "mobile", "seed"}
	if err := s.Command(seed...).Run(); err != nil {
		t.Fatal(err)
	}
	reaped := s.Command(seed...)
	if err := reaped.Start(); err != nil {
		t.Fatal(err)
	}
	if _, err := reaped.Process.Wait(); err != nil {
		t.Fatal(err)
	}
	s.Command(seed...) // never started
	listen := s.Command("api", "--adapter", "mobile", "listen")
	if err := listen.Start(); err != nil {
		t.Fatal(err)
	}
	if got, want := s.running(), []int{listen.Process.Pid}; !reflect.DeepEqual(got, want) {
		t.Errorf("the runs told as the test's own: %v, want only the listen's %v", got, want)
	}
	r.finish()
	listen.Wait()
	if len(r.errors) != 0 {
		t.Errorf("the test failed with %q", r.errors)
	}
}

// The assertions compare a run's words only, word by word, whatever other members its line has.
func TestAssertionsOnTheCalls(t *testing.T) {
	s, _ := untold(t)
	log := strings.Join([]string{
		`{"args":["api","--adapter","mobile","seed"]}`,
		`{"args":["endpoint","digest","star-2","--json"],"fault":"fault-digest","answer":1}`,
		`{"args":["endpoint","digest","star-10","--json"],"cwd":"/a member of a later version"}`,
		`{"args":["send","hi"],"stdin":"x","stdin_bytes":1}`,
		`{"args":["frobnicate"],"refused":true}`,
	}, "\n") + "\n"
	if err := os.WriteFile(filepath.Join(s.Dir, "calls.jsonl"), []byte(log), 0o644); err != nil {
		t.Fatal(err)
	}
	const runs = `; the runs were ["api" "--adapter" "mobile" "seed"], ["endpoint" "digest" "star-2" "--json"], ["endpoint" "digest" "star-10" "--json"], ["send" "hi"], ["frobnicate"]`
	star := regexp.MustCompile(`star-\d+`)
	for _, c := range []struct {
		name   string
		assert func(s *Stub)
		want   string // "" when it holds, else the start of the failure
	}{
		{"called with these words", func(s *Stub) { s.AssertCalled("api", "--adapter", "mobile", "seed") }, ""},
		{"the first words are not the words", func(s *Stub) { s.AssertCalled("api", "--adapter", "mobile") },
			`error: stubvop: no run of vop had the words ["api" "--adapter" "mobile"]` + runs},
		{"more words are not the words", func(s *Stub) { s.AssertCalled("send", "hi", "there") }, "error: stubvop: no run"},
		{"the rest of the words", func(s *Stub) { s.AssertCalled("api", AnyWords) }, ""},
		{"no words at all", func(s *Stub) { s.AssertCalled() }, "error: stubvop: no run of vop had the words []"},
		{"a pattern for a word", func(s *Stub) { s.AssertCalledTimes(2, "endpoint", "digest", star, "--json") }, ""},
		{"a pattern matches the whole word", func(s *Stub) { s.AssertCalledTimes(1, "endpoint", "digest", regexp.MustCompile(`star-1`), "--json") },
			`error: stubvop: 0 run(s) of vop had the words ["endpoint" "digest" /star-1/ "--json"], want 1`},
		{"called too often", func(s *Stub) { s.AssertCalledTimes(1, "endpoint", "digest", AnyWord, "--json") },
			`error: stubvop: 2 run(s) of vop had the words ["endpoint" "digest" AnyWord "--json"], want 1` + runs},
		{"any word is one word", func(s *Stub) { s.AssertCalledTimes(1, "send", AnyWord) }, ""},
		{"never called", func(s *Stub) { s.AssertNotCalled("bind", AnyWords) }, ""},
		{"called after all", func(s *Stub) { s.AssertNotCalled("send", AnyWord) },
			`error: stubvop: 1 run(s) of vop had the words ["send" AnyWord], want none`},
		{"the calls in order", func(s *Stub) {
			s.AssertCalls(Words{"api", AnyWords}, Words{"endpoint", "digest", "star-2", "--json"}, Words{"endpoint", AnyWords}, Words{"send", "hi"}, Words{"frobnicate"})
		}, ""},
		{"the calls in another order", func(s *Stub) {
			s.AssertCalls(Words{"api", AnyWords}, Words{"endpoint", AnyWords}, Words{"endpoint", "digest", "star-2", "--json"}, Words{"send", "hi"}, Words{"frobnicate"})
		}, `error: stubvop: the runs of vop were not ["api" AnyWords...], ["endpoint" AnyWords...], ["endpoint" "digest" "star-2" "--json"], ["send" "hi"], ["frobnicate"] in that order` + runs},
		{"a call too few", func(s *Stub) { s.AssertCalls(Words{"api", AnyWords}) }, "error: stubvop: the runs of vop were not"},
		{"a word that is no pattern", func(s *Stub) { s.AssertCalled("send", 3) },
			"fatal: stubvop: AssertCalled: word 2 is a int; a word is a string, a *regexp.Regexp, AnyWord or AnyWords"},
		{"the rest before the end", func(s *Stub) { s.AssertNotCalled(AnyWords, "hi") }, "fatal: stubvop: AssertNotCalled: AnyWords is word 1 of 2"},
		{"a wrong pattern in order", func(s *Stub) { s.AssertCalls(Words{"send"}, Words{[]string{"hi"}}) }, "fatal: stubvop: AssertCalls: run 2: word 1 is a []string"},
	} {
		t.Run(c.name, func(t *testing.T) {
			r := attempt(t, func(tb testing.TB) {
				s.t = tb
				c.assert(s)
			})
			got := r.ended
			if len(r.errors) > 0 {
				got = "error: " + strings.Join(r.errors, "\n")
			}
			if c.want == "" && got != "" || !strings.HasPrefix(got, c.want) || len(r.errors) > 1 {
				t.Errorf("got %q\nwant %q", got, c.want)
			}
		})
	}
	s.t = t
}

func entries(t *testing.T, dir string) []string {
	t.Helper()
	found, err := os.ReadDir(dir)
	if err != nil {
		t.Fatal(err)
	}
	names := []string{}
	for _, entry := range found {
		if strings.HasPrefix(entry.Name(), ".") {
			continue // the program's own records
		}
		names = append(names, entry.Name())
	}
	return names
}
