// Package stubvop gives a go test everything it needs to run software that drives `vop` against
// stub-vop: a fresh handshake directory with the call log on, a private directory holding `vop`
// to put first on PATH, the environment for the software under test, and the handshake, call log
// and fault files as methods.
//
//	func TestClient(t *testing.T) {
//		vop := stubvop.New(t)
//		vop.Arm()
//		client := exec.Command(vop.Program, "api", "--adapter", "mobile", "poll", "inbox")
//		client.Env = vop.Env
//		...
//		if !vop.Fired() { t.Error("the client never polled") }
//	}
//
// The program is the one named by the environment variable STUB_VOP, or else stub-vop on PATH,
// with its companion stub-vop-check beside it; with neither, New fails the test and says how to
// get it (with STUB_VOP_MISSING=skip it skips the test instead). Each fault file the test writes
// is shown to the companion, which refuses a wrong one at the test's own line; at the test's end
// the companion judges the directory (stub-vop-check(1)) and ends the runs still waiting, and
// the test fails for each of its findings that the test did not allow, one line each:
//   - refused: a run that the program refused (words it does not answer, or a wrong fault
//     file), unless the test called ExpectRefusals;
//   - env_cleared: a run whose environment had no STUB_VOP_DIR, which found its directory
//     through the file stub-vop.dir beside `vop`, unless the test called AllowClearedEnv;
//   - unused: answers of a fault file that no run had, unless it has MayGoUnused;
//   - alive: a run that the client left waiting, unless the test called AllowRunsLeft; it is
//     ended all the same, and so are the runs that Command made, which never fail the test;
//   - unreachable, log_changed, log_damaged, wrong_fault, wrong_wait_limit: a live run that
//     cannot be ended exactly, a call log changed or damaged other than by the program's
//     appends, a fault file or wait-limit file in place that the runs cannot use.
//
// Everything New makes is removed when the test ends. New also bounds how long a run may wait
// (WaitLimit), so that a run outlives neither a test binary killed on its time-out nor the
// bound.
package stubvop

import (
	"bytes"
	"context"
	"encoding/base64"
	"encoding/json"
	"errors"
	"fmt"
	"io"
	"os"
	"os/exec"
	"path/filepath"
	"regexp"
	"runtime"
	"sort"
	"strconv"
	"strings"
	"sync"
	"sync/atomic"
	"syscall"
	"testing"
	"time"
)

// Commands are the names a fault file can be written for, one per command the program answers.
var Commands = []string{"bind", "seed", "listen", "poll", "list", "send", "follow", "digest", "after"}

// FaultKeys are the keys a line of a fault file starts with.
var FaultKeys = []string{"status", "stdout", "stderr", "delay", "hang", "once", "then", "times", "reply", "signal", "when", "stdout-text", "stderr-text", "stdout-bytes", "stderr-bytes", "case", "when-glob", "words", "input-contains", "on-term"}

// Signals are the names an answer may end with (Answer.Signal), each also taken with SIG in
// front of it.
var Signals = []string{"HUP", "INT", "QUIT", "ILL", "ABRT", "BUS", "FPE", "KILL", "USR1", "SEGV", "USR2", "PIPE", "ALRM", "TERM"}

// The ranges of a fault file's numbers, both ends included, as the program reads them. The
// helper does not check them: the companion refuses a value out of range, with the program's
// own message, at the line that wrote it.
const (
	// MinStatus and MaxStatus bound an exit status (Status).
	MinStatus, MaxStatus = 0, 255
	// MaxDelay is the longest delay a fault file may ask for (one day); the shortest is 0.
	MaxDelay = 86400000 * time.Millisecond
	// MinTimes and MaxTimes bound the runs one answer may count for (Answer.Times).
	MinTimes, MaxTimes = 1, 1000000
	// MinWord and MaxWord bound the word numbers that When and WhenGlob may name.
	MinWord, MaxWord = 1, 1000000
	// MinWords and MaxWords bound the number of words that Words may ask for.
	MinWords, MaxWords = 1, 1000000
)

// DefaultWaitLimit is how long a run of the program may wait (a listen, a follow stream, a hang,
// a delay, a send's input) before it ends itself with status 124, unless the test sets another
// bound with WaitLimit. It is far longer than a test waits for a run, and ends the runs of a
// test binary that was killed on its time-out, which runs no cleanups.
const DefaultWaitLimit = 10 * time.Minute

// Stub is one test's stub-vop: made by New, valid until the test ends.
type Stub struct {
	// Dir is the handshake directory (STUB_VOP_DIR), holding an empty calls.jsonl at the start.
	Dir string
	// BinDir holds `vop` (`vop.exe` on Windows), the program under the name clients look for,
	// and stub-vop.dir beside it, which names Dir.
	BinDir string
	// Program is the absolute path of BinDir's `vop`, which is stub-vop: give it to the client
	// to run. A run of it whose environment was cleared still finds Dir, through stub-vop.dir
	// beside it, and the end of the test sees it.
	Program string
	// Env is the test's own environment with BinDir first on PATH and STUB_VOP_DIR set: give it
	// to the software under test (exec.Cmd.Env). Appending to it never changes it.
	Env []string

	t                testing.TB
	check            string // the companion, stub-vop-check
	cancel           context.CancelFunc
	ctx              context.Context
	refusalsExpected atomic.Bool
	runsLeftAllowed  atomic.Bool
	clearedAllowed   atomic.Bool

	mu       sync.Mutex
	own      []*exec.Cmd // made by Command: their runs are the helper's, not the client's
	findings []Finding   // the verdict at the test's end
}

// Call is one run of the program as the call log records it (stub-vop-calls(5)).
type Call struct {
	// Args are the words the program was given, its own name left out.
	Args []string `json:"args"`
	// Fault is the name of the fault file that the run obeyed, or "" on an ordinary run.
	Fault string `json:"fault,omitempty"`
	// Answer is the number of the answer the run got from Fault, from 1, each of an answer's
	// Times counting, within its case; 0 on an ordinary run.
	Answer int `json:"answer,omitempty"`
	// Refused is true on a run the program refused, with status 2: its words matched no
	// command, or its command's fault file was wrong.
	Refused bool `json:"refused,omitempty"`
	// Stdin is what a send run read from its standard input (at most its first 16 KiB), nil on
	// every other run.
	Stdin []byte `json:"-"`
	// StdinBytes is how many bytes a send run read in all.
	StdinBytes int64 `json:"stdin_bytes,omitempty"`
	// StdinTruncated is true when a send run read more than it kept.
	StdinTruncated bool `json:"stdin_truncated,omitempty"`
	// Cwd is the run's working directory, when the test has made a file log-cwd in Dir; "" when
	// it has not, or when the system could not tell the directory (it was removed). A path that
	// is not UTF-8 is its bytes.
	Cwd string `json:"-"`
	// Env holds, when the test lists variable names in a file log-env in Dir (one a line), each
	// name and its value in the run's environment, nil where it was not set; a value that is not
	// UTF-8 is its bytes. Env is nil on a run logged without the file.
	Env map[string]*string `json:"-"`
	// EnvCleared is true on a run whose environment had no STUB_VOP_DIR at all, which took its
	// directory from stub-vop.dir beside `vop`.
	EnvCleared bool `json:"env_cleared,omitempty"`
	// Case is the number of the case of Fault that answered, from 1, when the file has more
	// than one; 0 otherwise.
	Case int `json:"case,omitempty"`
	// FaultVersion names the version of Fault that the run read (16 hexadecimal digits), only
	// when runs had read another version of that file before: a replaced file's successor.
	FaultVersion string `json:"fault_version,omitempty"`
}

// Fault says how a command is to fail: the short form of a Script of one answer, with the same
// meaning for every field the two share. The zero value makes it exit with status 1 and print
// nothing.
type Fault struct {
	// Status is the exit status, 0 to 255; nil means 1, or 0 with Reply. Status 0 with Stdout
	// gives another reply.
	Status *int
	// Stdout lines are printed in place of the command's reply (before it, with Reply), each
	// with a line feed added.
	Stdout []string
	// Stderr lines are printed on standard error, after the Stdout lines.
	Stderr []string
	// Delay is waited before anything is printed: whole milliseconds, at most MaxDelay.
	Delay time.Duration
	// Reply makes the command give its usual reply after the lines, as Answer.Reply does.
	Reply bool
	// Signal ends the run as if it were killed by that signal, as Answer.Signal does.
	Signal string
	// Hang keeps the run alive, idle, after its lines, until it is killed.
	Hang bool
	// OnTerm is what a termination request does while the run waits, as Answer.OnTerm.
	OnTerm *OnTerm
	// When, WhenGlob, Words and InputContains limit the fault to the runs they hold for, as
	// the Script fields of those names do.
	When          map[int]string
	WhenGlob      map[int]string
	Words         int
	InputContains []string
	// Once makes the fault apply to one run only: the first that finds it.
	Once bool
	// MayGoUnused lets the test end without a run having used the fault, as Script.MayGoUnused
	// says.
	MayGoUnused bool
}

// Script says how a command answers, run after run: the first run it applies to gets the first
// answer, the next the second, and every run after the last answer gets the last one again.
// Each answer goes to exactly one run, however many run at once.
type Script struct {
	// Answers are given in turn; there is at least one.
	Answers []Answer
	// When limits the script to the runs whose word N (1 is the first word after the program's
	// name) is the text given for N, for every N in it; other runs answer as if there were no
	// script. Word numbers are 1 to MaxWord.
	When map[int]string
	// WhenGlob limits it as When does, to a word N that matches the pattern given for N: "*"
	// matches any run of characters, "?" one character, any other byte itself.
	WhenGlob map[int]string
	// Words limits it to the runs of exactly that many words, MinWords to MaxWords; 0 is any.
	Words int
	// InputContains limits a script of send to the runs whose input holds each text somewhere.
	// The run takes its answer once its input has ended.
	InputContains []string
	// Once gives the last answer to one run only: later runs answer as usual.
	Once bool
	// MayGoUnused lets the test end with answers that no run reached. Without it, the test
	// fails at its end when a version of the file that it wrote, replaced or not, has answers
	// that no run had (each of an answer's Times counting): a client that was to retry and did
	// not. The companion allows unused answers by the version of the file that the test wrote,
	// not by case: with Cases, MayGoUnused on any one case lets every case of that file go
	// unused.
	MayGoUnused bool
}

// Answer is what one run does: its Lines in order, then the command's own reply with Reply,
// then its end: Signal, Hang, or Status. The zero value, alone, exits with status 1 and prints
// nothing (Answer{Times: 2} does so twice).
type Answer struct {
	// Status is the exit status, 0 to 255; nil means 1, or 0 with Reply.
	Status *int
	// Lines are written and waited for in the order given, across both streams.
	Lines []Line
	// Reply makes the command do, after the lines, what it does without a fault: its reply,
	// listen's ready line and idling, the follow stream, poll's handshake, send's reading of its
	// input and acknowledgement.
	Reply bool
	// Signal ends the run as if it were killed by that signal, one of Signals ("SEGV", or
	// "SIGSEGV"); not with Hang. A caller sees the signal (exec.ExitError's WaitStatus is Signaled).
	Signal string
	// Hang keeps the run alive, idle, after everything else, until it is killed.
	Hang bool
	// Times makes the answer count as that many answers in a row, 1 to MaxTimes; 0 means 1.
	Times int
	// OnTerm is what a termination request does while the answer waits; nil leaves the run to
	// the request's default action.
	OnTerm *OnTerm
}

// OnTerm is what a run does with a termination request (SIGTERM, SIGINT or SIGHUP; Ctrl+C or
// Ctrl+Break on Windows) that comes while its answer waits: its Hang, its delays, its Reply's own
// wait. Give Ignore, so that only a kill ends the run, or Status.
type OnTerm struct {
	// Ignore leaves the run waiting; its answer ends as it says.
	Ignore bool
	// Status ends the run with that status, 0 to 255, after Lines.
	Status *int
	// Lines, Stdout and Stderr only, are written in order before the run ends with Status.
	Lines []Line
}

// Line is one piece of an answer: text for standard output (Stdout, StdoutText, StdoutBytes)
// or standard error (Stderr, StderrText, StderrBytes), or a wait (Delay).
type Line struct {
	key   string
	text  string
	delay time.Duration
}

// Stdout is a line of text, a line feed added, on standard output.
func Stdout(text string) Line { return Line{key: "stdout", text: text} }

// Stderr is a line of text, a line feed added, on standard error.
func Stderr(text string) Line { return Line{key: "stderr", text: text} }

// StdoutText is text on standard output with no line feed added: output that ends without
// one, or a line written in parts.
func StdoutText(text string) Line { return Line{key: "stdout-text", text: text} }

// StderrText is text on standard error with no line feed added.
func StderrText(text string) Line { return Line{key: "stderr-text", text: text} }

// StdoutBytes is bytes on standard output, whatever they are: a CRLF, a NUL, bytes that are
// not UTF-8.
func StdoutBytes(b []byte) Line {
	return Line{key: "stdout-bytes", text: base64.StdEncoding.EncodeToString(b)}
}

// StderrBytes is bytes on standard error, whatever they are.
func StderrBytes(b []byte) Line {
	return Line{key: "stderr-bytes", text: base64.StdEncoding.EncodeToString(b)}
}

// Delay is a wait at its place among the lines: whole milliseconds, at most MaxDelay.
func Delay(d time.Duration) Line { return Line{key: "delay", delay: d} }

// Status gives a pointer to n, for Fault.Status and Answer.Status.
func Status(n int) *int { return &n }

// New makes the stub for test t; it fails t when there is no program to run (skips it with
// STUB_VOP_MISSING=skip).
func New(t testing.TB) *Stub {
	t.Helper()
	program := findProgram(t)
	check := findCompanion(t, program)
	s := &Stub{t: t, check: check, Dir: t.TempDir(), BinDir: t.TempDir()}
	s.ctx, s.cancel = context.WithCancel(context.Background())
	// Cleanups run last first: the companion's verdict, which ends every run still waiting,
	// then the rest of Command's are killed, all before the directories go. The end is a
	// helper, so that what it reports is placed at the test's call of New.
	t.Cleanup(s.cancel)
	t.Cleanup(func() {
		t.Helper()
		s.end(t)
	})
	if err := os.WriteFile(s.logPath(), nil, 0o644); err != nil {
		t.Fatalf("stubvop: %v", err)
	}
	s.writeWaitLimit(DefaultWaitLimit)
	if err := placeProgram(program, s.BinDir); err != nil {
		t.Fatalf("stubvop: %v", err)
	}
	s.Program = filepath.Join(s.BinDir, vopName())
	// A run whose client cleared its environment finds the directory here, beside `vop`.
	if err := os.WriteFile(filepath.Join(s.BinDir, "stub-vop.dir"), []byte(s.Dir+"\n"), 0o644); err != nil {
		t.Fatalf("stubvop: %v", err)
	}
	env := environmentWith(os.Environ(), s.BinDir, s.Dir)
	s.Env = env[:len(env):len(env)]
	return s
}

func findProgram(t testing.TB) string {
	t.Helper()
	program := os.Getenv("STUB_VOP")
	if program == "" {
		found, err := exec.LookPath("stub-vop")
		if err != nil {
			const missing = "stubvop: " + MissingProgram
			if os.Getenv("STUB_VOP_MISSING") == "skip" {
				t.Skip(missing)
			}
			t.Fatalf("%s; STUB_VOP_MISSING=skip skips instead", missing)
		}
		program = found
	}
	// Relative to the test's directory would break as soon as a client changes directory.
	absolute, err := filepath.Abs(program)
	if err != nil {
		t.Fatalf("stubvop: %v", err)
	}
	if info, err := os.Stat(absolute); err != nil || info.IsDir() {
		t.Fatalf("stubvop: the program %q (from STUB_VOP or PATH) is not there", absolute)
	}
	return absolute
}

// MissingProgram is what a test without a program is told, as every helper words it.
const MissingProgram = "no stub-vop program: set STUB_VOP to the path of a build, or put stub-vop on PATH (a source tree builds it with: cmake --preset release && cmake --build --preset release --target stub-vop)"

// vopName is the name clients run the program by.
func vopName() string {
	if runtime.GOOS == "windows" {
		return "vop.exe"
	}
	return "vop"
}

// placeProgram puts the program into dir as `vop`: a link where links are cheap, a copy on
// Windows, where making one needs a privilege most users lack.
func placeProgram(program, dir string) error {
	if runtime.GOOS != "windows" {
		return os.Symlink(program, filepath.Join(dir, vopName()))
	}
	from, err := os.Open(program)
	if err != nil {
		return err
	}
	defer from.Close()
	to, err := os.OpenFile(filepath.Join(dir, vopName()), os.O_CREATE|os.O_WRONLY|os.O_EXCL, 0o755)
	if err != nil {
		return err
	}
	if _, err := io.Copy(to, from); err != nil {
		to.Close()
		return err
	}
	return to.Close()
}

func environmentWith(environ []string, bin, dir string) []string {
	env := make([]string, 0, len(environ)+2)
	path := ""
	for _, entry := range environ {
		name, value, _ := strings.Cut(entry, "=")
		switch {
		case sameName(name, "PATH"):
			path = value
		case sameName(name, "STUB_VOP_DIR"):
		default:
			env = append(env, entry)
		}
	}
	return append(env, "PATH="+pathWith(bin, path), "STUB_VOP_DIR="+dir)
}

// pathWith puts bin in front of path; an empty path stays without the empty entry, which would
// mean the current directory.
func pathWith(bin, path string) string {
	if path == "" {
		return bin
	}
	return bin + string(os.PathListSeparator) + path
}

func sameName(a, b string) bool {
	if runtime.GOOS == "windows" {
		return strings.EqualFold(a, b)
	}
	return a == b
}

// Command is exec.Command for `vop` in BinDir with Env, standard input empty. It is killed at
// the end of the test if it is still running then.
func (s *Stub) Command(args ...string) *exec.Cmd {
	// The absolute path, not "vop": exec looks names up on the test's own PATH, not on Env's.
	cmd := exec.CommandContext(s.ctx, filepath.Join(s.BinDir, vopName()), args...)
	cmd.Env = s.Env
	s.mu.Lock()
	s.own = append(s.own, cmd)
	s.mu.Unlock()
	return cmd
}

// Setenv puts BinDir first on the test's own PATH and sets STUB_VOP_DIR, for code under test
// that runs `vop` from the test's process; both are restored when the test ends. Like
// testing.T.Setenv, it cannot be used in parallel tests.
func (s *Stub) Setenv() {
	s.t.Helper()
	s.t.Setenv("PATH", pathWith(s.BinDir, os.Getenv("PATH")))
	s.t.Setenv("STUB_VOP_DIR", s.Dir)
}

// Arm creates emit-event: the next poll prints the event.
func (s *Stub) Arm() {
	s.t.Helper()
	if err := os.WriteFile(filepath.Join(s.Dir, "emit-event"), nil, 0o644); err != nil {
		s.t.Fatalf("stubvop: arming: %v", err)
	}
}

// Fired tells whether a poll has printed the event since the last arming (event-emitted is there).
func (s *Stub) Fired() bool {
	s.t.Helper()
	_, err := os.Lstat(filepath.Join(s.Dir, "event-emitted"))
	if err != nil && !os.IsNotExist(err) {
		s.t.Fatalf("stubvop: %v", err)
	}
	return err == nil
}

// Rearm removes event-emitted, so that the next poll prints the event again.
func (s *Stub) Rearm() {
	s.t.Helper()
	if err := os.Remove(filepath.Join(s.Dir, "event-emitted")); err != nil && !os.IsNotExist(err) {
		s.t.Fatalf("stubvop: re-arming: %v", err)
	}
}

func (s *Stub) logPath() string { return filepath.Join(s.Dir, "calls.jsonl") }

// Calls gives the call log's records, in the order of the runs. A line that is not a record (a
// run killed half-way, a hand edit) is skipped, with a warning in the test's log that names it;
// the end of the test reports a damaged or changed log.
func (s *Stub) Calls() []Call {
	s.t.Helper()
	content, err := os.ReadFile(s.logPath())
	if err != nil {
		s.t.Fatalf("stubvop: the call log %s cannot be read: %v", s.logPath(), err)
	}
	calls := []Call{}
	lines := bytes.Split(content, []byte("\n"))
	if len(lines[len(lines)-1]) == 0 {
		lines = lines[:len(lines)-1]
	}
	for number, line := range lines {
		call, err := parseCall(line)
		if err != nil {
			s.t.Logf("stubvop: %s:%d: skipped a damaged line (%v): %q", s.logPath(), number+1, err, line)
			continue
		}
		calls = append(calls, call)
	}
	return calls
}

func parseCall(line []byte) (Call, error) {
	var record struct {
		Call
		Args        *[]string          `json:"args"`
		Stdin       *string            `json:"stdin"`
		StdinBase64 *string            `json:"stdin_base64"`
		Cwd         *string            `json:"cwd"`
		CwdBase64   *string            `json:"cwd_base64"`
		Env         map[string]*string `json:"env"`
		EnvBase64   map[string]string  `json:"env_base64"`
	}
	if err := json.Unmarshal(line, &record); err != nil {
		return Call{}, err
	}
	if record.Args == nil {
		return Call{}, fmt.Errorf("no \"args\"")
	}
	call := record.Call
	call.Args = *record.Args
	var err error
	switch {
	case record.Stdin != nil:
		call.Stdin = []byte(*record.Stdin)
	case record.StdinBase64 != nil:
		call.Stdin, err = base64.StdEncoding.DecodeString(*record.StdinBase64)
	}
	switch {
	case err != nil:
		return Call{}, fmt.Errorf("\"stdin_base64\": %v", err)
	case record.Cwd != nil:
		call.Cwd = *record.Cwd
	case record.CwdBase64 != nil:
		cwd, err := base64.StdEncoding.DecodeString(*record.CwdBase64)
		if err != nil {
			return Call{}, fmt.Errorf("\"cwd_base64\": %v", err)
		}
		call.Cwd = string(cwd)
	}
	call.Env = record.Env
	if call.Env == nil && len(record.EnvBase64) > 0 {
		call.Env = map[string]*string{}
	}
	for name, encoded := range record.EnvBase64 {
		value, err := base64.StdEncoding.DecodeString(encoded)
		if err != nil {
			return Call{}, fmt.Errorf("\"env_base64\": %v", err)
		}
		text := string(value)
		call.Env[name] = &text
	}
	return call, nil
}

// ExpectRefusals says that the test means the program to refuse some of its runs; without it,
// a refused run fails the test when it ends, named with its words.
func (s *Stub) ExpectRefusals() { s.refusalsExpected.Store(true) }

// AllowRunsLeft says that the test means to leave runs of vop waiting at its end (a listen, a
// follow stream, a hang or a delay that the client started and never ended). They are ended
// all the same; without it, each fails the test, named with its words and how long it lived.
// Runs that Command made are the test's own and never fail it.
func (s *Stub) AllowRunsLeft() { s.runsLeftAllowed.Store(true) }

// AllowClearedEnv says that the test means the client to run vop with an environment that has
// no STUB_VOP_DIR. Such a run still finds the handshake directory, through stub-vop.dir beside
// `vop`, and the call log marks it; without this, it fails the test at its end.
func (s *Stub) AllowClearedEnv() { s.clearedAllowed.Store(true) }

// WaitLimit bounds how long each run of the program from now on may wait (a listen, a follow
// stream, a hang, a delay, a send's input, a request ignored) before it ends itself with status
// 124, says so on standard error and removes its run file: the file wait-limit in Dir, in whole
// milliseconds, rounded up. New sets DefaultWaitLimit; a limit of 0 or less takes the bound away.
func (s *Stub) WaitLimit(limit time.Duration) {
	s.t.Helper()
	s.writeWaitLimit(limit)
}

func (s *Stub) writeWaitLimit(limit time.Duration) {
	s.t.Helper()
	path := filepath.Join(s.Dir, "wait-limit")
	var err error
	if limit <= 0 {
		err = os.Remove(path)
		if os.IsNotExist(err) {
			err = nil
		}
	} else {
		ms := (limit + time.Millisecond - 1) / time.Millisecond
		err = os.WriteFile(path, []byte(strconv.FormatInt(int64(ms), 10)+"\n"), 0o644)
	}
	if err != nil {
		s.t.Fatalf("stubvop: %v", err)
	}
}

// Fault makes command fail as f says, from its next run on, until ClearFault or another Fault,
// Script or Cases for it. The file is replaced whole, so a run that starts meanwhile sees the
// old fault or the new one, never half (on Windows it may also find the name held for the
// moment of the rename). The companion then reads it as a run would: a fault that the program
// would refuse is removed again and fails the test here, with the program's own message.
func (s *Stub) Fault(command string, f Fault) {
	s.t.Helper()
	s.writeFault("Fault", command, []Script{f.script()})
}

// Script makes command answer as sc says, from its next run on, until ClearFault or another
// Fault, Script or Cases for it, which starts afresh; written as Fault writes.
func (s *Stub) Script(command string, sc Script) {
	s.t.Helper()
	s.writeFault("Script", command, []Script{sc})
}

// Cases makes command answer by cases, each a Script with its own conditions (When, WhenGlob,
// Words, InputContains), answers and Once: a run gets its answer from the first case whose
// conditions all hold, and each case counts its own answers; a run that no case holds for
// answers as usual. Only the last case may be without conditions. Written as Fault writes.
func (s *Stub) Cases(command string, cases ...Script) {
	s.t.Helper()
	s.writeFault("Cases", command, cases)
}

func (s *Stub) writeFault(method, command string, cases []Script) {
	s.t.Helper()
	content, err := faultFile(command, cases)
	if err != nil {
		s.t.Fatalf("stubvop: %s(%q): %v", method, command, err)
	}
	temporary, err := os.CreateTemp(s.Dir, ".writing-fault-")
	if err != nil {
		s.t.Fatalf("stubvop: %v", err)
	}
	_, err = temporary.Write(content)
	if closed := temporary.Close(); err == nil {
		err = closed
	}
	path := filepath.Join(s.Dir, "fault-"+command)
	if err == nil {
		err = replaceFile(temporary.Name(), path)
	}
	if err != nil {
		os.Remove(temporary.Name())
		s.t.Fatalf("stubvop: %v", err)
	}
	// The companion allows unused answers by the version of the file, so one case that may go
	// unused lets them all.
	words := []string{"--fault", path}
	for _, c := range cases {
		if c.MayGoUnused {
			words = append(words, "--may-go-unused")
			break
		}
	}
	// A file that the companion could not judge is left in place, for the test to look at.
	verdict, err := s.companion(words...)
	switch {
	case err != nil:
		s.t.Fatalf("stub-vop-check could not judge the fault file: %v", err)
	case verdict.status == 1:
		os.Remove(path)
		var said []string
		for _, finding := range verdict.Findings {
			said = append(said, finding.Message)
		}
		s.t.Fatalf("stubvop: %s(%q): %s", method, command, strings.Join(said, "; "))
	case verdict.status != 0:
		s.t.Fatalf("stub-vop-check could not judge the fault file: %s", verdict.Reason)
	}
}

// replaceFile renames from to to. On Windows a run that is reading the old file holds it open,
// and the rename is refused until the run lets go: it is tried again for a while.
func replaceFile(from, to string) error {
	err := os.Rename(from, to)
	for waited := time.Duration(0); err != nil && runtime.GOOS == "windows" && waited < 2*time.Second; waited += 5 * time.Millisecond {
		time.Sleep(5 * time.Millisecond)
		err = os.Rename(from, to)
	}
	return err
}

// ClearFault removes command's fault file, if there is one: its next run answers as usual.
// The answers of a fault that was cleared, or replaced by another, are judged at the end all the
// same, by what the runs read.
func (s *Stub) ClearFault(command string) {
	s.t.Helper()
	if err := checkCommand(command); err != nil {
		s.t.Fatalf("stubvop: ClearFault(%q): %v", command, err)
	}
	if err := os.Remove(filepath.Join(s.Dir, "fault-"+command)); err != nil && !os.IsNotExist(err) {
		s.t.Fatalf("stubvop: %v", err)
	}
}

// checkCommand refuses a name that is not a command's, before it names a file.
func checkCommand(command string) error {
	for _, known := range Commands {
		if command == known {
			return nil
		}
	}
	return fmt.Errorf("no such command; the commands are %s", strings.Join(Commands, ", "))
}

// script is f as one answer; the delay comes first, to wait before anything is printed.
func (f Fault) script() Script {
	status := f.Status
	if status == nil && !f.Reply && f.Signal == "" {
		status = Status(1) // the file says it, so that the answer is never empty
	}
	answer := Answer{Status: status, Reply: f.Reply, Signal: f.Signal, Hang: f.Hang, OnTerm: f.OnTerm}
	if f.Delay != 0 {
		answer.Lines = append(answer.Lines, Delay(f.Delay))
	}
	for _, text := range f.Stdout {
		answer.Lines = append(answer.Lines, Stdout(text))
	}
	for _, text := range f.Stderr {
		answer.Lines = append(answer.Lines, Stderr(text))
	}
	return Script{Answers: []Answer{answer}, When: f.When, WhenGlob: f.WhenGlob, Words: f.Words,
		InputContains: f.InputContains, Once: f.Once, MayGoUnused: f.MayGoUnused}
}

// faultFile writes cases as the file's lines. What the lines hold is the program's to judge;
// only what no line can say is refused here: a line break in a text, a Line not made by this
// package, a delay in parts of a millisecond, no case at all.
func faultFile(command string, cases []Script) ([]byte, error) {
	if err := checkCommand(command); err != nil {
		return nil, err
	}
	if len(cases) == 0 {
		return nil, fmt.Errorf("no cases; give at least one")
	}
	var b strings.Builder
	for i, sc := range cases {
		if i > 0 {
			b.WriteString("case\n")
		}
		if err := writeCase(&b, sc); err != nil {
			if len(cases) > 1 {
				err = fmt.Errorf("case %d: %w", i+1, err)
			}
			return nil, err
		}
	}
	return []byte(b.String()), nil
}

func writeCase(b *strings.Builder, sc Script) error {
	for _, condition := range []struct {
		key, field string
		words      map[int]string
	}{{"when", "When", sc.When}, {"when-glob", "WhenGlob", sc.WhenGlob}} {
		numbers := make([]int, 0, len(condition.words))
		for word := range condition.words {
			numbers = append(numbers, word)
		}
		sort.Ints(numbers)
		for _, word := range numbers {
			if err := oneLine(condition.field+" text", condition.words[word]); err != nil {
				return err
			}
			b.WriteString(condition.key + " " + strconv.Itoa(word) + " " + condition.words[word] + "\n")
		}
	}
	if sc.Words != 0 {
		b.WriteString("words " + strconv.Itoa(sc.Words) + "\n")
	}
	for _, text := range sc.InputContains {
		if err := oneLine("InputContains text", text); err != nil {
			return err
		}
		b.WriteString("input-contains " + text + "\n")
	}
	for i, answer := range sc.Answers {
		if i > 0 {
			b.WriteString("then\n")
		}
		if err := writeAnswer(b, answer); err != nil {
			if len(sc.Answers) > 1 {
				err = fmt.Errorf("answer %d: %w", i+1, err)
			}
			return err
		}
	}
	if sc.Once {
		b.WriteString("once\n")
	}
	return nil
}

func writeAnswer(b *strings.Builder, a Answer) error {
	if a.Status != nil {
		b.WriteString("status " + strconv.Itoa(*a.Status) + "\n")
	}
	for _, line := range a.Lines {
		text, err := line.value()
		if err != nil {
			return err
		}
		b.WriteString(line.key + " " + text + "\n")
	}
	if a.Reply {
		b.WriteString("reply\n")
	}
	if a.Signal != "" {
		b.WriteString("signal " + strings.TrimPrefix(a.Signal, "SIG") + "\n")
	}
	if a.Hang {
		b.WriteString("hang\n")
	}
	if a.Times != 0 {
		b.WriteString("times " + strconv.Itoa(a.Times) + "\n")
	}
	if o := a.OnTerm; o != nil {
		if o.Ignore {
			b.WriteString("on-term ignore\n")
		}
		if o.Status != nil {
			b.WriteString("on-term status " + strconv.Itoa(*o.Status) + "\n")
		}
		for _, line := range o.Lines {
			text, err := line.value()
			if err != nil {
				return fmt.Errorf("OnTerm: %w", err)
			}
			b.WriteString("on-term " + line.key + " " + text + "\n")
		}
		if !o.Ignore && o.Status == nil && len(o.Lines) == 0 {
			b.WriteString("on-term\n") // which the program refuses, saying what it takes
		}
	}
	return nil
}

// value is the line's value as the file holds it.
func (l Line) value() (string, error) {
	switch l.key {
	case "delay":
		if l.delay%time.Millisecond != 0 {
			return "", fmt.Errorf("delay %v is not whole milliseconds", l.delay)
		}
		return strconv.FormatInt(l.delay.Milliseconds(), 10), nil
	case "stdout", "stderr", "stdout-text", "stderr-text":
		return l.text, oneLine(l.key+" line", l.text)
	case "stdout-bytes", "stderr-bytes":
		return l.text, nil
	}
	return "", fmt.Errorf("a Line that is not Stdout, Stderr, StdoutText, StderrText, StdoutBytes, StderrBytes or Delay")
}

// oneLine refuses a line break in text: the file is lines, and one would end the line and
// start another key.
func oneLine(what, text string) error {
	if strings.ContainsAny(text, "\n\r") {
		return fmt.Errorf("%s %q holds a line break; give each line apart", what, text)
	}
	return nil
}

// Finding is one thing that the companion, stub-vop-check, found in the test's directory
// (stub-vop-check(1) has every kind and its members).
type Finding struct {
	// Kind is what was found: refused, env_cleared, unused, alive, unreachable, log_changed,
	// log_damaged, wrong_fault or wrong_wait_limit.
	Kind string `json:"kind"`
	// Allowed is true when the test allows the finding: it does not fail the test.
	Allowed bool `json:"allowed"`
	// Message says what was found, in one line.
	Message string `json:"message"`
	// JSON is the whole finding as the companion wrote it, with the members of its kind.
	JSON json.RawMessage `json:"-"`
}

// verdict is the companion's one line of JSON, and its exit status.
type verdict struct {
	Findings []Finding `json:"findings"`
	Verdict  string    `json:"verdict"`
	Reason   string    `json:"reason"`
	status   int
}

// findCompanion gives stub-vop-check beside the program, or beside the file it links to.
func findCompanion(t testing.TB, program string) string {
	t.Helper()
	name := "stub-vop-check"
	if runtime.GOOS == "windows" {
		name += ".exe"
	}
	places := []string{filepath.Dir(program)}
	if real, err := filepath.EvalSymlinks(program); err == nil && filepath.Dir(real) != places[0] {
		places = append(places, filepath.Dir(real))
	}
	for _, dir := range places {
		if info, err := os.Stat(filepath.Join(dir, name)); err == nil && !info.IsDir() {
			return filepath.Join(dir, name)
		}
	}
	t.Fatalf("stubvop: no %s beside the program %s: it is built and shipped beside stub-vop (a source tree builds it with: cmake --build --preset release --target stub-vop-check)", name, program)
	return ""
}

// companion runs stub-vop-check with words and reads its verdict; an error says why there is
// none.
func (s *Stub) companion(words ...string) (verdict, error) {
	cmd := exec.Command(s.check, words...)
	var stdout, stderr bytes.Buffer
	cmd.Stdout, cmd.Stderr = &stdout, &stderr
	err := cmd.Run()
	var exit *exec.ExitError
	if err != nil && !errors.As(err, &exit) {
		return verdict{}, fmt.Errorf("stub-vop-check could not be run: %v", err)
	}
	var v verdict
	var raw struct {
		Findings []json.RawMessage `json:"findings"`
	}
	if json.Unmarshal(stdout.Bytes(), &v) != nil || json.Unmarshal(stdout.Bytes(), &raw) != nil || len(raw.Findings) != len(v.Findings) {
		return verdict{}, fmt.Errorf("stub-vop-check ended with %v and wrote no verdict: %q %q", cmd.ProcessState, stdout.String(), stderr.String())
	}
	for i := range v.Findings {
		v.Findings[i].JSON = raw.Findings[i]
	}
	v.status = cmd.ProcessState.ExitCode()
	return v, nil
}

// end asks the companion for the verdict on the directory, which ends the runs still waiting,
// and fails t for each finding that the test did not allow, in the companion's order.
func (s *Stub) end(t testing.TB) {
	t.Helper()
	words := []string{"--end"}
	for kind, allowed := range map[string]bool{"refused": s.refusalsExpected.Load(),
		"env_cleared": s.clearedAllowed.Load(), "alive": s.runsLeftAllowed.Load()} {
		if allowed {
			words = append(words, "--allow", kind)
		}
	}
	for _, pid := range s.running() {
		words = append(words, "--own", strconv.Itoa(pid))
	}
	v, err := s.companion(append(words, s.Dir)...)
	if err != nil {
		t.Errorf("stubvop: %v", err)
		return
	}
	if v.status != 0 && v.status != 1 {
		t.Errorf("stub-vop-check could not judge the test's directory: %s", v.Reason)
		return
	}
	s.mu.Lock()
	s.findings = v.Findings
	s.mu.Unlock()
	for _, finding := range v.Findings {
		if !finding.Allowed {
			t.Errorf("%s: %s", finding.Kind, finding.Message)
		}
	}
}

// running gives the pids of Command's runs that are still running: started and not yet waited
// for. A run that was waited for has given its pid back, and a client's run may have it now.
func (s *Stub) running() []int {
	s.mu.Lock()
	defer s.mu.Unlock()
	var pids []int
	for _, cmd := range s.own {
		if cmd.Process != nil && !waitedFor(cmd.Process) {
			pids = append(pids, cmd.Process.Pid)
		}
	}
	return pids
}

// waitedFor tells whether p was waited for, by exec.Cmd's Wait or Run or by its own Wait: a
// signal 0 to it is refused then, and never sent (Windows, which sends no other signal than a
// kill, refuses it either way, with another error while p is not waited for). It asks p, not
// Cmd.ProcessState, which a Wait of another goroutine may be setting.
func waitedFor(p *os.Process) bool {
	err := p.Signal(syscall.Signal(0))
	return errors.Is(err, os.ErrProcessDone) || errors.Is(err, syscall.EINVAL)
}

// Findings gives what the companion found at the test's end, in its order, allowed findings
// too; nil before then. A cleanup that the test registers before New runs after the end, and
// may look at them.
func (s *Stub) Findings() []Finding {
	s.mu.Lock()
	defer s.mu.Unlock()
	return s.findings
}

// Words is a pattern for the words of one run (Call.Args), word by word: a string is that word
// exactly, a *regexp.Regexp a word it matches whole, AnyWord any one word, and AnyWords, last,
// whatever words are left, none or more. Only the words are compared, so a member that a later
// version adds to the call log changes nothing.
type Words []any

type anyWord struct{}

type anyWords struct{}

var (
	// AnyWord stands for any one word in Words.
	AnyWord any = anyWord{}
	// AnyWords, last in Words, stands for the rest of the words, none or more.
	AnyWords any = anyWords{}
)

// check says what is wrong with w as a pattern, or nil.
func (w Words) check() error {
	for i, word := range w {
		switch word.(type) {
		case string, *regexp.Regexp, anyWord:
		case anyWords:
			if i != len(w)-1 {
				return fmt.Errorf("AnyWords is word %d of %d; it stands for the rest, so it comes last", i+1, len(w))
			}
		default:
			return fmt.Errorf("word %d is a %T; a word is a string, a *regexp.Regexp, AnyWord or AnyWords", i+1, word)
		}
	}
	return nil
}

// Match tells whether args, a run's words, match w.
func (w Words) Match(args []string) bool {
	for i, word := range w {
		if _, rest := word.(anyWords); rest {
			return true
		}
		if i >= len(args) {
			return false
		}
		switch word := word.(type) {
		case string:
			if args[i] != word {
				return false
			}
		case *regexp.Regexp:
			if found := word.FindStringIndex(args[i]); found == nil || found[0] != 0 || found[1] != len(args[i]) {
				return false
			}
		case anyWord:
		default:
			return false
		}
	}
	return len(args) == len(w)
}

func (w Words) String() string {
	shown := make([]string, len(w))
	for i, word := range w {
		switch word := word.(type) {
		case string:
			shown[i] = strconv.Quote(word)
		case *regexp.Regexp:
			shown[i] = "/" + word.String() + "/"
		case anyWord:
			shown[i] = "AnyWord"
		case anyWords:
			shown[i] = "AnyWords..."
		default:
			shown[i] = fmt.Sprintf("%v", word)
		}
	}
	return "[" + strings.Join(shown, " ") + "]"
}

// runs gives the calls and the log's runs as words, for a failure's message.
func (s *Stub) runs() ([]Call, string) {
	s.t.Helper()
	calls := s.Calls()
	if len(calls) == 0 {
		return calls, "vop never ran"
	}
	shown := make([]string, len(calls))
	for i, call := range calls {
		shown[i] = fmt.Sprintf("%q", call.Args)
	}
	return calls, "the runs were " + strings.Join(shown, ", ")
}

func (s *Stub) countRuns(method string, words Words) (int, string) {
	s.t.Helper()
	if err := words.check(); err != nil {
		s.t.Fatalf("stubvop: %s: %v", method, err)
	}
	calls, runs := s.runs()
	n := 0
	for _, call := range calls {
		if words.Match(call.Args) {
			n++
		}
	}
	return n, runs
}

// AssertCalled fails the test unless at least one run of vop had words matching words (as Words
// reads them): AssertCalled("send", AnyWord) for a send of one word.
func (s *Stub) AssertCalled(words ...any) {
	s.t.Helper()
	if n, runs := s.countRuns("AssertCalled", words); n == 0 {
		s.t.Errorf("stubvop: no run of vop had the words %v; %s", Words(words), runs)
	}
}

// AssertCalledTimes fails the test unless exactly n runs of vop had words matching words.
func (s *Stub) AssertCalledTimes(n int, words ...any) {
	s.t.Helper()
	if got, runs := s.countRuns("AssertCalledTimes", words); got != n {
		s.t.Errorf("stubvop: %d run(s) of vop had the words %v, want %d; %s", got, Words(words), n, runs)
	}
}

// AssertNotCalled fails the test if a run of vop had words matching words:
// AssertNotCalled(AnyWords) for a vop that never ran at all.
func (s *Stub) AssertNotCalled(words ...any) {
	s.t.Helper()
	if n, runs := s.countRuns("AssertNotCalled", words); n != 0 {
		s.t.Errorf("stubvop: %d run(s) of vop had the words %v, want none; %s", n, Words(words), runs)
	}
}

// AssertCalls fails the test unless the runs of vop were exactly as many as runs, in that
// order, each matching its Words.
func (s *Stub) AssertCalls(runs ...Words) {
	s.t.Helper()
	for i, words := range runs {
		if err := words.check(); err != nil {
			s.t.Fatalf("stubvop: AssertCalls: run %d: %v", i+1, err)
		}
	}
	calls, shown := s.runs()
	same := len(calls) == len(runs)
	for i := 0; same && i < len(runs); i++ {
		same = runs[i].Match(calls[i].Args)
	}
	if !same {
		want := make([]string, len(runs))
		for i, words := range runs {
			want[i] = words.String()
		}
		s.t.Errorf("stubvop: the runs of vop were not %s in that order; %s", strings.Join(want, ", "), shown)
	}
}

// Missing takes `vop` away for this test, as on a machine where it is not installed: BinDir
// holds none (Program names nothing), and Env's PATH keeps only its directories that hold no
// `vop`, so a client that runs `vop` through Env finds no such program, and Command's start fails. Call it before Env
// is handed to the software under test.
func (s *Stub) Missing() {
	s.t.Helper()
	s.takeAway(nil)
}

// NotExecutable leaves `vop` in BinDir but makes it a file that cannot be started (one without
// execute permission; on Windows, one that is no program), as an install that went wrong; Env's
// PATH keeps no other `vop`. Call it before Env is handed to the software under test.
func (s *Stub) NotExecutable() {
	s.t.Helper()
	s.takeAway([]byte("this vop cannot be started\n"))
}

func (s *Stub) takeAway(content []byte) {
	s.t.Helper()
	vop := filepath.Join(s.BinDir, vopName())
	err := os.Remove(vop)
	if err == nil && content != nil {
		err = os.WriteFile(vop, content, 0o644)
	}
	if err != nil {
		s.t.Fatalf("stubvop: %v", err)
	}
	env := make([]string, 0, len(s.Env))
	for _, entry := range s.Env {
		if name, value, _ := strings.Cut(entry, "="); sameName(name, "PATH") {
			var kept []string
			for _, dir := range filepath.SplitList(value) {
				if _, err := os.Stat(filepath.Join(dir, vopName())); dir == s.BinDir || err != nil {
					kept = append(kept, dir)
				}
			}
			entry = name + "=" + strings.Join(kept, string(os.PathListSeparator))
		}
		env = append(env, entry)
	}
	s.Env = env[:len(env):len(env)]
}
