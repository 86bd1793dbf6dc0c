// The table of clients, right and wrong, that every harness runs (tests/scenarios/clients.json):
// each row through this helper, its faults written with the typed options, its runs made with
// the stub's environment, and the test ended as go test ends it, by New's cleanup, whose
// failures are kept here and compared with the row's verdict.
package stubvop_test

import (
	"encoding/json"
	"fmt"
	"io"
	"os"
	"os/exec"
	"path/filepath"
	"reflect"
	"runtime"
	"sort"
	"strconv"
	"strings"
	"testing"
	"time"

	"stubvop"
)

type scenario struct {
	Name        string `json:"name"`
	Locale      string `json:"locale"`
	Posix       bool   `json:"posix"`
	SeesItsPath bool   `json:"sees_its_path"`
	Steps       []step `json:"steps"`
	Verdict     string `json:"verdict"`
	Kinds       []string
	Allowed     []string
}

type step struct {
	Fault        string           `json:"fault"`
	Answers      []scenarioAnswer `json:"answers"`
	Times        int              `json:"times"`
	MayGoUnused  bool             `json:"may_go_unused"`
	OnTerm       string           `json:"on_term"`
	Cases        []scenarioCase   `json:"cases"`
	ClearFault   string           `json:"clear_fault"`
	Run          []string         `json:"run"`
	RunCleared   []string         `json:"run_cleared"`
	Input        string           `json:"input"`
	InputPad     int              `json:"input_pad"`
	Status       int              `json:"status"`
	Start        []string         `json:"start"`
	Line         string           `json:"line"`
	AwaitRunFile bool             `json:"await_run_file"`
	As           string           `json:"as"`
	Finish       *string          `json:"finish"`
	Log          string           `json:"log"`
	Allow        string           `json:"allow"`
	ForeignRun   []string         `json:"foreign_run"`
}

type scenarioAnswer struct {
	Status *int   `json:"status"`
	Reply  bool   `json:"reply"`
	Stdout string `json:"stdout"`
	Hang   bool   `json:"hang"`
}

type scenarioCase struct {
	Answers       []scenarioAnswer  `json:"answers"`
	When          map[string]string `json:"when"`
	WhenGlob      map[string]string `json:"when_glob"`
	Words         int               `json:"words"`
	InputContains *string           `json:"input_contains"`
}

// verdictOnly stands in for the test given to the helper: it keeps the failures that the end
// of the test reports, and the cleanups, which finish runs; a fatal failure is the real test's.
type verdictOnly struct {
	testing.TB
	failures []string
	cleanups []func()
}

func (v *verdictOnly) Helper()           {}
func (v *verdictOnly) Cleanup(f func())  { v.cleanups = append(v.cleanups, f) }
func (v *verdictOnly) Error(args ...any) { v.failures = append(v.failures, fmt.Sprint(args...)) }
func (v *verdictOnly) Errorf(format string, args ...any) {
	v.failures = append(v.failures, fmt.Sprintf(format, args...))
}

func (v *verdictOnly) finish() {
	for i := len(v.cleanups) - 1; i >= 0; i-- {
		v.cleanups[i]()
	}
	v.cleanups = nil
}

func TestScenarios(t *testing.T) {
	content, err := os.ReadFile(filepath.Join("..", "..", "tests", "scenarios", "clients.json"))
	if err != nil {
		t.Fatal(err)
	}
	var table struct{ Scenarios []scenario }
	if err := json.Unmarshal(content, &table); err != nil {
		t.Fatal(err)
	}
	for _, row := range table.Scenarios {
		row := row
		t.Run(row.Name, func(t *testing.T) {
			switch {
			case row.Posix && runtime.GOOS == "windows":
				t.Skip("a row for systems with POSIX runs")
			case row.SeesItsPath && os.Getenv("STUB_VOP_BLIND_TO_ITS_PATH") != "":
				t.Skip("this build of the program never looks beside itself")
			}
			if row.Locale != "" {
				// The helper's own end of the test too; t.Setenv rules out t.Parallel.
				t.Setenv("LC_ALL", row.Locale)
			} else {
				t.Parallel()
			}
			runScenario(t, row)
		})
	}
}

func runScenario(t *testing.T, row scenario) {
	test := &verdictOnly{TB: t}
	vop := stubvop.New(test)
	r := &scenarioRun{t: t, vop: vop, started: map[string]*startedRun{}}
	ended := false
	defer func() {
		if !ended { // a step failed the test: end it all the same, so that no run is left
			test.finish()
		}
		r.stopForeign()
	}()
	for _, s := range row.Steps {
		r.do(s)
	}
	test.finish()
	ended = true

	var kinds, allowed []string
	for _, failure := range test.failures {
		kind, _, _ := strings.Cut(failure, ": ")
		kinds = append(kinds, kind)
	}
	for _, finding := range vop.Findings() {
		if finding.Allowed {
			allowed = append(allowed, finding.Kind)
		}
	}
	sort.Strings(kinds)
	sort.Strings(allowed)
	verdict := "clean"
	if len(test.failures) > 0 {
		verdict = "findings"
	}
	got := []any{verdict, append([]string{}, kinds...), append([]string{}, allowed...)}
	want := []any{row.Verdict, append([]string{}, row.Kinds...), append([]string{}, row.Allowed...)}
	if !reflect.DeepEqual(got, want) {
		t.Errorf("got %v, want %v; the test failed with %q", got, want, test.failures)
	}
	// Every run the client started has ended with the verdict; an unrelated process has not.
	for name, run := range r.started {
		select {
		case <-run.ended:
		case <-time.After(5 * time.Second):
			run.cmd.Process.Kill()
			t.Errorf("the run %q outlived the end of the test", name)
		}
	}
	for _, process := range r.foreign[:min(len(r.foreign), 1)] {
		select {
		case <-process.ended:
			t.Error("the unrelated process was signalled")
		default:
		}
	}
}

type startedRun struct {
	cmd   *exec.Cmd
	stdin io.WriteCloser
	ended chan error
}

type scenarioRun struct {
	t       *testing.T
	vop     *stubvop.Stub
	started map[string]*startedRun
	foreign []*startedRun
}

func (r *scenarioRun) do(s step) {
	t, vop := r.t, r.vop
	t.Helper()
	switch {
	case s.Fault != "" && s.Cases != nil:
		var cases []stubvop.Script
		for _, c := range s.Cases {
			sc := stubvop.Script{Answers: answers(c.Answers), Words: c.Words,
				When: words(t, c.When), WhenGlob: words(t, c.WhenGlob)}
			if c.InputContains != nil {
				sc.InputContains = []string{*c.InputContains}
			}
			cases = append(cases, sc)
		}
		vop.Cases(s.Fault, cases...)
	case s.Fault != "":
		sc := stubvop.Script{Answers: answers(s.Answers), MayGoUnused: s.MayGoUnused}
		sc.Answers[0].Times = s.Times
		if s.OnTerm == "ignore" {
			sc.Answers[0].OnTerm = &stubvop.OnTerm{Ignore: true}
		}
		vop.Script(s.Fault, sc)
	case s.ClearFault != "":
		vop.ClearFault(s.ClearFault)
	case s.Run != nil:
		cmd := exec.Command(vop.Program, s.Run...)
		cmd.Env = vop.Env
		cmd.Stdin = strings.NewReader(strings.Repeat("a", s.InputPad) + s.Input)
		if status := exitOf(t, cmd); status != s.Status {
			t.Fatalf("%q: status %d, want %d", s.Run, status, s.Status)
		}
	case s.RunCleared != nil:
		cmd := exec.Command(vop.Program, s.RunCleared...)
		cmd.Env = []string{}
		if status := exitOf(t, cmd); status != s.Status {
			t.Fatalf("%q with an empty environment: status %d, want %d", s.RunCleared, status, s.Status)
		}
	case s.Start != nil:
		cmd := exec.Command(vop.Program, s.Start...)
		cmd.Env = vop.Env
		stdin, err := cmd.StdinPipe()
		if err != nil {
			t.Fatal(err)
		}
		out := started(t, cmd)
		run := &startedRun{cmd, stdin, make(chan error, 1)}
		go func() { run.ended <- cmd.Wait() }()
		r.started[s.As] = run
		if s.Line != "" {
			if line := lineOf(t, cmd, out, patience); line != s.Line {
				t.Fatalf("%q printed %q, want %q", s.Start, line, s.Line)
			}
		}
		for began := time.Now(); s.AwaitRunFile && len(runFiles(vop.Dir)) == 0; time.Sleep(5 * time.Millisecond) {
			if time.Since(began) > patience {
				t.Fatalf("%q made no run file", s.Start)
			}
		}
	case s.Finish != nil:
		run := r.started[*s.Finish]
		run.stdin.Close()
		select {
		case err := <-run.ended:
			run.ended <- err // for the check that it has ended
			if status := statusOf(t, err); status != s.Status {
				t.Fatalf("%q: status %d, want %d", run.cmd.Args, status, s.Status)
			}
		case <-time.After(patience):
			t.Fatalf("%q never ended", run.cmd.Args)
		}
	case s.Log == "empty":
		if err := os.WriteFile(filepath.Join(vop.Dir, "calls.jsonl"), nil, 0o644); err != nil {
			t.Fatal(err)
		}
	case s.Allow != "":
		allow, known := map[string]func(){"refused": vop.ExpectRefusals, "env_cleared": vop.AllowClearedEnv,
			"alive": vop.AllowRunsLeft}[s.Allow]
		if !known {
			t.Fatalf("an allow that this runner does not know: %q", s.Allow)
		}
		allow()
	case s.ForeignRun != nil:
		r.foreignRun(s.ForeignRun)
	default:
		t.Fatalf("a step that this runner does not know: %+v", s)
	}
}

// foreignRun leaves a run file as a run in a sandbox of its own leaves it: the pid it names is
// an unrelated process's here, its pid namespace another, and its lock held.
func (r *scenarioRun) foreignRun(args []string) {
	t := r.t
	t.Helper()
	if _, err := exec.LookPath("flock"); err != nil {
		t.Skip("no flock here to hold the run file's lock")
	}
	unrelated := r.background(exec.Command("sleep", "60"))
	record, _ := json.Marshal(map[string]any{"pid": unrelated.cmd.Process.Pid, "args": args, "pid_ns": 1})
	dir := filepath.Join(r.vop.Dir, ".stub-vop")
	path := filepath.Join(dir, "run-"+strconv.Itoa(unrelated.cmd.Process.Pid)+"-0123456789abcdef")
	if err := os.MkdirAll(dir, 0o755); err != nil {
		t.Fatal(err)
	}
	if err := os.WriteFile(path, append(record, '\n'), 0o644); err != nil {
		t.Fatal(err)
	}
	r.background(exec.Command("flock", path, "sleep", "60"))
	for began := time.Now(); exec.Command("flock", "-n", path, "true").Run() == nil; time.Sleep(5 * time.Millisecond) {
		if time.Since(began) > patience {
			t.Fatal("the run file's lock was never held")
		}
	}
}

func (r *scenarioRun) background(cmd *exec.Cmd) *startedRun {
	if err := cmd.Start(); err != nil {
		r.t.Fatal(err)
	}
	process := &startedRun{cmd: cmd, ended: make(chan error, 1)}
	go func() { process.ended <- cmd.Wait() }()
	r.foreign = append(r.foreign, process)
	return process
}

func (r *scenarioRun) stopForeign() {
	for _, process := range r.foreign {
		process.cmd.Process.Kill()
		<-process.ended
	}
}

func answers(given []scenarioAnswer) []stubvop.Answer {
	var made []stubvop.Answer
	for _, a := range given {
		answer := stubvop.Answer{Status: a.Status, Reply: a.Reply, Hang: a.Hang}
		if a.Stdout != "" {
			answer.Lines = []stubvop.Line{stubvop.Stdout(a.Stdout)}
		}
		made = append(made, answer)
	}
	return made
}

func words(t *testing.T, given map[string]string) map[int]string {
	made := map[int]string{}
	for number, text := range given {
		n, err := strconv.Atoi(number)
		if err != nil {
			t.Fatalf("word %q: %v", number, err)
		}
		made[n] = text
	}
	return made
}

func runFiles(dir string) []string {
	found, _ := filepath.Glob(filepath.Join(dir, ".stub-vop", "run-*"))
	return found
}

func min(a, b int) int {
	if a < b {
		return a
	}
	return b
}
