// Package stubvop gives a go test everything it needs to run software that drives `vop` against
// stub-vop: a fresh handshake directory with the call log on, a private directory holding `vop`
// to put first on PATH, the environment for the software under test, and the handshake, call log
// and fault files as methods.
//
//	func TestClient(t *testing.T) {
//		vop := stubvop.New(t)
//		vop.Arm()
//		client := exec.Command("my-client", "--once")
//		client.Env = vop.Env
//		...
//		if !vop.Fired() { t.Error("the client never polled") }
//	}
//
// The program is the one named by the environment variable STUB_VOP, or else stub-vop on PATH;
// with neither, New fails the test and says how to get it (with STUB_VOP_MISSING=skip it skips
// the test instead). Everything New makes is removed when the test ends, and a program started
// through Command that is still running then is killed. A run that the program refused (words
// it does not answer, or a fault file that is wrong) fails the test at its end, unless the test
// called ExpectRefusals.
package stubvop

import (
	"bytes"
	"context"
	"encoding/base64"
	"encoding/json"
	"fmt"
	"io"
	"os"
	"os/exec"
	"path/filepath"
	"runtime"
	"sort"
	"strconv"
	"strings"
	"sync/atomic"
	"testing"
	"time"
)

// Commands are the names a fault file can be written for, one per command the program answers.
var Commands = []string{"bind", "seed", "listen", "poll", "list", "send", "follow", "digest", "after"}

// FaultKeys are the keys a line of a fault file starts with.
var FaultKeys = []string{"status", "stdout", "stderr", "delay", "hang", "once", "then", "times", "reply", "signal", "when", "on-term"}

// Signals are the names an answer may end with (Answer.Signal).
var Signals = []string{"HUP", "INT", "QUIT", "ILL", "ABRT", "BUS", "FPE", "KILL", "USR1", "SEGV", "USR2", "PIPE", "ALRM", "TERM"}

const (
	// MaxDelay is the longest delay a fault file may ask for.
	MaxDelay = 24 * time.Hour
	// MaxTimes is the most runs one answer may count for (Answer.Times).
	MaxTimes = 1000000
	// MaxWord is the highest word number a Script's When may name.
	MaxWord = 1000000
)

// Stub is one test's stub-vop: made by New, valid until the test ends.
type Stub struct {
	// Dir is the handshake directory (STUB_VOP_DIR), holding an empty calls.jsonl at the start.
	Dir string
	// BinDir holds `vop` (`vop.exe` on Windows), the program under the name clients look for.
	BinDir string
	// Program is the absolute path of stub-vop itself.
	Program string
	// Env is the test's own environment with BinDir first on PATH and STUB_VOP_DIR set: give it
	// to the software under test (exec.Cmd.Env). Appending to it never changes it.
	Env []string

	t                testing.TB
	cancel           context.CancelFunc
	ctx              context.Context
	refusalsExpected atomic.Bool
}

// Call is one run of the program as the call log records it.
type Call struct {
	// Args are the words the program was given, its own name left out.
	Args []string `json:"args"`
	// Fault is the name of the fault file that the run obeyed, or "" on an ordinary run.
	Fault string `json:"fault,omitempty"`
	// Answer is the number of the answer the run got from Fault, from 1, each of an answer's
	// Times counting; 0 on an ordinary run.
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
}

// Fault says how a command is to fail: the short form of a Script of one answer. The zero
// value makes it exit with status 1 and print nothing.
type Fault struct {
	// Status is the exit status, 0 to 255; nil means 1. Status 0 with Stdout gives another reply.
	Status *int
	// Stdout lines are printed in place of the command's reply, each with a line feed added.
	Stdout []string
	// Stderr lines are printed on standard error, after the Stdout lines.
	Stderr []string
	// Delay is waited before anything is printed: whole milliseconds, at most MaxDelay.
	Delay time.Duration
	// Hang keeps the run alive, idle, after its lines, until it is killed.
	Hang bool
	// Once makes the fault apply to one run only: the first that finds it.
	Once bool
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
	// Once gives the last answer to one run only: later runs answer as usual.
	Once bool
}

// Answer is what one run does: its Lines in order, then the command's own reply with Reply,
// then its end: Signal, Hang, or Status. The zero value says nothing, and is refused: give at
// least one field (Answer{Times: 2} fails twice with status 1).
type Answer struct {
	// Status is the exit status, 0 to 255; nil means 1, or 0 with Reply.
	Status *int
	// Lines are written and waited for in the order given, across both streams.
	Lines []Line
	// Reply makes the command do, after the lines, what it does without a fault: its reply,
	// listen's ready line and idling, the follow stream, poll's handshake, send's reading of its
	// input and acknowledgement.
	Reply bool
	// Signal ends the run as if it were killed by that signal, one of Signals ("SEGV"); not
	// with Hang. A caller sees the signal (exec.ExitError's WaitStatus is Signaled).
	Signal string
	// Hang keeps the run alive, idle, after everything else, until it is killed.
	Hang bool
	// Times makes the answer count as that many answers in a row, 1 to MaxTimes; 0 means 1.
	Times int
}

// Line is one line of an answer: text for standard output (Stdout) or standard error
// (Stderr), or a wait (Delay).
type Line struct {
	key   string
	text  string
	delay time.Duration
}

// Stdout is a line of text, a line feed added, on standard output.
func Stdout(text string) Line { return Line{key: "stdout", text: text} }

// Stderr is a line of text, a line feed added, on standard error.
func Stderr(text string) Line { return Line{key: "stderr", text: text} }

// Delay is a wait at its place among the lines: whole milliseconds, at most MaxDelay.
func Delay(d time.Duration) Line { return Line{key: "delay", delay: d} }

// Status gives a pointer to n, for Fault.Status and Answer.Status.
func Status(n int) *int { return &n }

// New makes the stub for test t; it fails t when there is no program to run (skips it with
// STUB_VOP_MISSING=skip).
func New(t testing.TB) *Stub {
	t.Helper()
	program := findProgram(t)
	s := &Stub{t: t, Program: program, Dir: t.TempDir(), BinDir: t.TempDir()}
	s.ctx, s.cancel = context.WithCancel(context.Background())
	// Cleanups run last first: the runs still going are killed before the log is read.
	t.Cleanup(func() { s.checkRefusals(t) })
	t.Cleanup(s.cancel)
	if err := os.WriteFile(filepath.Join(s.Dir, "calls.jsonl"), nil, 0o644); err != nil {
		t.Fatalf("stubvop: %v", err)
	}
	if err := placeProgram(program, s.BinDir); err != nil {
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
			const missing = "stubvop: no program to run: set STUB_VOP to the path of stub-vop, or put stub-vop on PATH (a release file, or build it: cmake --preset release && cmake --build --preset release)"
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

// Calls gives the call log's records, in the order of the runs. A line that is not a record (a
// run killed half-way, a hand edit) is skipped, with a warning in the test's log that names it.
func (s *Stub) Calls() []Call {
	s.t.Helper()
	path := filepath.Join(s.Dir, "calls.jsonl")
	content, err := os.ReadFile(path)
	if err != nil {
		s.t.Fatalf("stubvop: %v", err)
	}
	return parseCalls(content, func(number int, line []byte, err error) {
		s.t.Logf("stubvop: %s:%d: skipped a damaged line (%v): %q", path, number, err, line)
	})
}

// ExpectRefusals says that the test means the program to refuse some of its runs; without it,
// a refused run in the call log fails the test when it ends, naming the run's words.
func (s *Stub) ExpectRefusals() { s.refusalsExpected.Store(true) }

func (s *Stub) checkRefusals(t testing.TB) {
	if s.refusalsExpected.Load() {
		return
	}
	// A log the test removed holds nothing to check; a damaged line is no refusal that can be
	// named.
	content, _ := os.ReadFile(filepath.Join(s.Dir, "calls.jsonl"))
	var refused []string
	for _, call := range parseCalls(content, func(int, []byte, error) {}) {
		if call.Refused {
			refused = append(refused, fmt.Sprintf("%q", call.Args))
		}
	}
	if len(refused) > 0 {
		t.Errorf("stubvop: vop refused %d run(s), with status 2: %s (a wrong fault file, or words it does not answer; ExpectRefusals if the test means them)",
			len(refused), strings.Join(refused, ", "))
	}
}

// parseCalls reads the call log's lines; damaged is told of each line that is not a record,
// by its number from 1.
func parseCalls(content []byte, damaged func(number int, line []byte, err error)) []Call {
	calls := []Call{}
	lines := bytes.Split(content, []byte("\n"))
	if len(lines[len(lines)-1]) == 0 {
		lines = lines[:len(lines)-1]
	}
	for number, line := range lines {
		call, err := parseCall(line)
		if err != nil {
			damaged(number+1, line, err)
			continue
		}
		calls = append(calls, call)
	}
	return calls
}

func parseCall(line []byte) (Call, error) {
	var record struct {
		Call
		Args        *[]string `json:"args"`
		Stdin       *string   `json:"stdin"`
		StdinBase64 *string   `json:"stdin_base64"`
	}
	if err := json.Unmarshal(line, &record); err != nil {
		return Call{}, err
	}
	if record.Args == nil {
		return Call{}, fmt.Errorf("no \"args\"")
	}
	call := record.Call
	call.Args = *record.Args
	switch {
	case record.Stdin != nil:
		call.Stdin = []byte(*record.Stdin)
	case record.StdinBase64 != nil:
		decoded, err := base64.StdEncoding.DecodeString(*record.StdinBase64)
		if err != nil {
			return Call{}, fmt.Errorf("\"stdin_base64\": %v", err)
		}
		call.Stdin = decoded
	}
	return call, nil
}

// Fault makes command fail as f says, from its next run on, until ClearFault or another Fault
// or Script for it. The file is replaced whole, so a run that starts meanwhile sees the old
// fault or the new one, never half (on Windows it may also find the name held for the moment
// of the rename). A fault that cannot be written fails the test, before anything is written.
func (s *Stub) Fault(command string, f Fault) {
	s.t.Helper()
	s.writeFault("Fault", command, f.script())
}

// Script makes command answer as sc says, from its next run on, until ClearFault or another
// Fault or Script for it, which starts afresh; written as Fault writes.
func (s *Stub) Script(command string, sc Script) {
	s.t.Helper()
	s.writeFault("Script", command, sc)
}

func (s *Stub) writeFault(method, command string, sc Script) {
	s.t.Helper()
	content, err := faultFile(command, sc)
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
	if err == nil {
		err = replaceFile(temporary.Name(), filepath.Join(s.Dir, "fault-"+command))
	}
	if err != nil {
		os.Remove(temporary.Name())
		s.t.Fatalf("stubvop: %v", err)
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
func (s *Stub) ClearFault(command string) {
	s.t.Helper()
	if err := checkCommand(command); err != nil {
		s.t.Fatalf("stubvop: ClearFault(%q): %v", command, err)
	}
	if err := os.Remove(filepath.Join(s.Dir, "fault-"+command)); err != nil && !os.IsNotExist(err) {
		s.t.Fatalf("stubvop: %v", err)
	}
}

func checkCommand(command string) error {
	if known(Commands, command) {
		return nil
	}
	return fmt.Errorf("no such command; the commands are %s", strings.Join(Commands, ", "))
}

// script is f as one answer; the delay comes first, to wait before anything is printed.
func (f Fault) script() Script {
	status := f.Status
	if status == nil {
		status = Status(1)
	}
	answer := Answer{Status: status, Hang: f.Hang}
	if f.Delay != 0 {
		answer.Lines = append(answer.Lines, Delay(f.Delay))
	}
	for _, text := range f.Stdout {
		answer.Lines = append(answer.Lines, Stdout(text))
	}
	for _, text := range f.Stderr {
		answer.Lines = append(answer.Lines, Stderr(text))
	}
	return Script{Answers: []Answer{answer}, Once: f.Once}
}

func faultFile(command string, sc Script) ([]byte, error) {
	if err := checkCommand(command); err != nil {
		return nil, err
	}
	if len(sc.Answers) == 0 {
		return nil, fmt.Errorf("no answers; give at least one")
	}
	var b strings.Builder
	words := make([]int, 0, len(sc.When))
	for word := range sc.When {
		words = append(words, word)
	}
	sort.Ints(words)
	for _, word := range words {
		if word < 1 || word > MaxWord {
			return nil, fmt.Errorf("When word %d is not 1 to %d", word, MaxWord)
		}
		if err := oneLine("When text", sc.When[word]); err != nil {
			return nil, err
		}
		b.WriteString("when " + strconv.Itoa(word) + " " + sc.When[word] + "\n")
	}
	for i, answer := range sc.Answers {
		if i > 0 {
			b.WriteString("then\n")
		}
		if err := writeAnswer(&b, answer); err != nil {
			if len(sc.Answers) > 1 {
				err = fmt.Errorf("answer %d: %w", i+1, err)
			}
			return nil, err
		}
	}
	if sc.Once {
		b.WriteString("once\n")
	}
	return []byte(b.String()), nil
}

func writeAnswer(b *strings.Builder, a Answer) error {
	if a.Status == nil && len(a.Lines) == 0 && !a.Reply && a.Signal == "" && !a.Hang && a.Times == 0 {
		return fmt.Errorf("an empty answer; give it a Status, Lines, Reply, Signal, Hang or Times")
	}
	if a.Status != nil {
		if *a.Status < 0 || *a.Status > 255 {
			return fmt.Errorf("status %d is not 0 to 255", *a.Status)
		}
		b.WriteString("status " + strconv.Itoa(*a.Status) + "\n")
	}
	for _, line := range a.Lines {
		switch line.key {
		case "delay":
			if line.delay < 0 || line.delay > MaxDelay || line.delay%time.Millisecond != 0 {
				return fmt.Errorf("delay %v is not whole milliseconds from 0 to %v", line.delay, MaxDelay)
			}
			b.WriteString("delay " + strconv.FormatInt(line.delay.Milliseconds(), 10) + "\n")
		case "stdout", "stderr":
			if err := oneLine(line.key+" line", line.text); err != nil {
				return err
			}
			b.WriteString(line.key + " " + line.text + "\n")
		default:
			return fmt.Errorf("a Line that is not Stdout, Stderr or Delay")
		}
	}
	if a.Reply {
		b.WriteString("reply\n")
	}
	if a.Signal != "" {
		if !known(Signals, a.Signal) {
			return fmt.Errorf("no signal %q; the signals are %s", a.Signal, strings.Join(Signals, ", "))
		}
		if a.Hang {
			return fmt.Errorf("both Signal and Hang; an answer ends one way")
		}
		b.WriteString("signal " + a.Signal + "\n")
	}
	if a.Hang {
		b.WriteString("hang\n")
	}
	if a.Times != 0 {
		if a.Times < 1 || a.Times > MaxTimes {
			return fmt.Errorf("times %d is not 1 to %d", a.Times, MaxTimes)
		}
		b.WriteString("times " + strconv.Itoa(a.Times) + "\n")
	}
	return nil
}

// oneLine refuses a line break in text: the file is lines, and one would end the line and
// start another key.
func oneLine(what, text string) error {
	if strings.ContainsAny(text, "\n\r") {
		return fmt.Errorf("%s %q holds a line break; give each line apart", what, text)
	}
	return nil
}

func known(names []string, name string) bool {
	for _, n := range names {
		if n == name {
			return true
		}
	}
	return false
}
