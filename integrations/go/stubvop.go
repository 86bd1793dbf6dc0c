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
// with neither, New skips the test and says so. Everything New makes is removed when the test
// ends, and a program started through Command that is still running then is killed.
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
	"strconv"
	"strings"
	"testing"
	"time"
)

// Commands are the names a fault file can be written for, one per command the program answers.
var Commands = []string{"bind", "seed", "listen", "poll", "list", "send", "follow", "digest", "after"}

// MaxDelay is the longest delay a fault file may ask for.
const MaxDelay = 24 * time.Hour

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

	t      testing.TB
	cancel context.CancelFunc
	ctx    context.Context
}

// Call is one run of the program as the call log records it.
type Call struct {
	// Args are the words the program was given, its own name left out.
	Args []string `json:"args"`
	// Fault is the name of the fault file that the run obeyed, or "" on an ordinary run.
	Fault string `json:"fault,omitempty"`
	// Stdin is what a send run read from its standard input (at most its first 16 KiB), nil on
	// every other run.
	Stdin []byte `json:"-"`
	// StdinBytes is how many bytes a send run read in all.
	StdinBytes int64 `json:"stdin_bytes,omitempty"`
	// StdinTruncated is true when a send run read more than it kept.
	StdinTruncated bool `json:"stdin_truncated,omitempty"`
}

// Fault says how a command is to fail; the zero value makes it exit with status 1 and print
// nothing.
type Fault struct {
	// Status is the exit status, 0 to 255; nil means 1. Status 0 with Stdout gives another reply.
	Status *int
	// Stdout lines are printed in place of the command's reply, each with a line feed added.
	Stdout []string
	// Stderr lines are printed on standard error.
	Stderr []string
	// Delay is waited before anything is printed: whole milliseconds, at most MaxDelay.
	Delay time.Duration
	// Hang keeps the run alive, idle, after its lines, until it is killed.
	Hang bool
	// Once makes the fault apply to one run only: the first that finds it.
	Once bool
}

// Status gives a pointer to n, for Fault.Status.
func Status(n int) *int { return &n }

// New makes the stub for test t; it skips t when there is no program to run.
func New(t testing.TB) *Stub {
	t.Helper()
	program := findProgram(t)
	s := &Stub{t: t, Program: program, Dir: t.TempDir(), BinDir: t.TempDir()}
	s.ctx, s.cancel = context.WithCancel(context.Background())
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
			t.Skip("stubvop: no program to run: set STUB_VOP to the path of stub-vop, or put stub-vop on PATH")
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
	calls := []Call{}
	lines := bytes.Split(content, []byte("\n"))
	if len(lines[len(lines)-1]) == 0 {
		lines = lines[:len(lines)-1]
	}
	for number, line := range lines {
		call, err := parseCall(line)
		if err != nil {
			s.t.Logf("stubvop: %s:%d: skipped a damaged line (%v): %q", path, number+1, err, line)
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

// Fault makes command fail as f says, from its next run on, until ClearFault. The file is
// replaced whole, so a run that starts meanwhile sees the old fault or the new one, never half
// (on Windows it may also find the name held for the moment of the rename).
func (s *Stub) Fault(command string, f Fault) {
	s.t.Helper()
	content, err := faultFile(command, f)
	if err != nil {
		s.t.Fatalf("stubvop: Fault(%q): %v", command, err)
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
	for _, known := range Commands {
		if command == known {
			return nil
		}
	}
	return fmt.Errorf("no such command; the commands are %s", strings.Join(Commands, ", "))
}

func faultFile(command string, f Fault) ([]byte, error) {
	if err := checkCommand(command); err != nil {
		return nil, err
	}
	status := 1
	if f.Status != nil {
		status = *f.Status
	}
	if status < 0 || status > 255 {
		return nil, fmt.Errorf("status %d is not 0 to 255", status)
	}
	if f.Delay < 0 || f.Delay > MaxDelay || f.Delay%time.Millisecond != 0 {
		return nil, fmt.Errorf("delay %v is not whole milliseconds from 0 to %v", f.Delay, MaxDelay)
	}
	var b strings.Builder
	b.WriteString("status " + strconv.Itoa(status) + "\n")
	for _, stream := range []struct {
		key   string
		lines []string
	}{{"stdout", f.Stdout}, {"stderr", f.Stderr}} {
		for _, line := range stream.lines {
			// The file is lines: a line break in the text would end it and start a key.
			if strings.ContainsAny(line, "\n\r") {
				return nil, fmt.Errorf("%s line %q holds a line break; give each line apart", stream.key, line)
			}
			b.WriteString(stream.key + " " + line + "\n")
		}
	}
	if f.Delay > 0 {
		b.WriteString("delay " + strconv.FormatInt(f.Delay.Milliseconds(), 10) + "\n")
	}
	if f.Hang {
		b.WriteString("hang\n")
	}
	if f.Once {
		b.WriteString("once\n")
	}
	return []byte(b.String()), nil
}
