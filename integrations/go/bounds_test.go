// The suite's own bounds: a run of the program that never answers fails its test in time, no
// run of the program outlives a test binary killed on its time-out for long, and the run script
// leaves no run of the program behind, however the test binary ended.
package stubvop_test

import (
	"bytes"
	"errors"
	"io"
	"os"
	"os/exec"
	"path/filepath"
	"regexp"
	"runtime"
	"strconv"
	"strings"
	"testing"
	"time"

	"stubvop"
)

func TestAWaitForALineIsBounded(t *testing.T) {
	t.Parallel()
	vop := stubvop.New(t)
	vop.Fault("list", stubvop.Fault{Hang: true})
	list := vop.Command("endpoint", "list", "--json", "--show-all")
	out := started(t, list)
	f := &failure{TB: t}
	returned := make(chan struct{})
	go func() {
		defer close(returned)
		lineOf(f, list, out, 100*time.Millisecond)
	}()
	select {
	case <-returned:
	case <-time.After(patience):
		list.Process.Kill()
		t.Fatal("the wait for a line from a hanging run never ended")
	}
	if len(f.messages) != 1 || !strings.Contains(f.messages[0], "printed no line within 100ms") {
		t.Errorf("the bound failed the test with %q", f.messages)
	}
	select {
	case err := <-ended(list):
		if err == nil {
			t.Error("the hanging run ended with status 0")
		}
	case <-time.After(patience):
		t.Error("the bound left the hanging run alive")
	}
}

// A test binary that `go test -timeout` kills runs no cleanups: the run that its test left
// waiting outlives it, then ends itself at the helper's bound on waiting and removes its run file.
func TestARunLeftByAKilledTestBinaryEndsAtItsBound(t *testing.T) {
	t.Parallel()
	const limit = 5000 // ms, past the test binary's time-out of 2 s
	out := t.TempDir()
	goTool := filepath.Join(runtime.GOROOT(), "bin", "go")
	if _, err := os.Stat(goTool); err != nil {
		goTool = "go"
	}
	test := exec.Command(goTool, "test", "-count=1", "-timeout", "2s", ".")
	test.Dir = filepath.Join("testdata", "killed")
	// Its directories, which no cleanup removes, are this test's.
	test.Env = append(os.Environ(), "KILLED_OUT="+out, "KILLED_WAIT_LIMIT_MS="+strconv.Itoa(limit),
		"TMPDIR="+t.TempDir(), "GOFLAGS=-mod=mod", "GOPROXY=off")
	var output bytes.Buffer
	test.Stdout, test.Stderr = &output, &output
	if status := exitOf(t, test); status == 0 || !strings.Contains(output.String(), "panic: test timed out after 2s") {
		t.Fatalf("go test: status %d, want its time-out:\n%s", status, output.String())
	}
	dir, err := os.ReadFile(filepath.Join(out, "dir"))
	if err != nil {
		t.Fatalf("the test left no run (%v):\n%s", err, output.String())
	}
	runFiles := func() []string {
		found, _ := filepath.Glob(filepath.Join(string(dir), ".stub-vop", "run-*"))
		return found
	}
	if len(runFiles()) != 1 {
		t.Fatalf("run files after the test binary was killed: %q, want the listen's", runFiles())
	}
	for began := time.Now(); len(runFiles()) != 0; time.Sleep(20 * time.Millisecond) {
		if time.Since(began) > patience {
			t.Fatalf("the run outlived its bound by %v", patience)
		}
	}
	// The run's own words on standard error, once it has ended.
	said := regexp.MustCompile(`^stub-vop: waited ([0-9]+) ms, as long as .*wait-limit lets a run wait: ended with status 124\n$`)
	var stderr []byte
	for began := time.Now(); !said.Match(stderr) && time.Since(began) < patience; time.Sleep(20 * time.Millisecond) {
		stderr, _ = os.ReadFile(filepath.Join(out, "stderr"))
	}
	if found := said.FindSubmatch(stderr); found == nil {
		t.Errorf("the run's standard error: %q", stderr)
	} else if waited, _ := strconv.Atoi(string(found[1])); waited < limit {
		t.Errorf("the run ended after %d ms, before its bound", waited)
	}
}

// A hanging run that its test binary left behind holds the write end of a pipe: the read end
// reaches its end only once every process that holds it, the hanging run too, is gone.
func TestWithinEndsTheWholeGroup(t *testing.T) {
	if runtime.GOOS == "windows" {
		t.Skip("within is a bash script, for the run script")
	}
	t.Parallel()
	// The program is seen running (it printed its line) before the command goes on.
	const hanging = `vop endpoint list --json --show-all >"$1" 2>&1 & until [ -s "$1" ]; do sleep 0.05; done; `
	for _, c := range []struct {
		name   string
		limit  string
		script string
		status int
	}{
		{"the command ends and leaves it", "60", hanging + "exit 3", 3},
		{"the command outlives the limit", "1", hanging + "wait", 124},
	} {
		c := c
		t.Run(c.name, func(t *testing.T) {
			t.Parallel()
			vop := stubvop.New(t)
			vop.Fault("list", stubvop.Fault{Stdout: []string{"hanging"}, Hang: true})
			held, holder, err := os.Pipe()
			if err != nil {
				t.Fatal(err)
			}
			defer held.Close()
			within := exec.Command("./within", c.limit, "sh", "-c", c.script, "sh", filepath.Join(t.TempDir(), "out"))
			within.Env = vop.Env
			within.ExtraFiles = []*os.File{holder}
			var stderr bytes.Buffer
			within.Stderr = &stderr
			if err := within.Start(); err != nil {
				t.Fatal(err)
			}
			holder.Close()
			gone := make(chan struct{})
			go func() {
				io.Copy(io.Discard, held)
				close(gone)
			}()
			select {
			case err := <-ended(within):
				status := 0
				var exit *exec.ExitError
				if errors.As(err, &exit) {
					status = exit.ExitCode()
				} else if err != nil {
					t.Fatal(err)
				}
				if status != c.status {
					t.Errorf("within: status %d %q, want %d", status, stderr.String(), c.status)
				}
			case <-time.After(patience):
				within.Process.Kill()
				t.Fatal("within never ended")
			}
			select {
			case <-gone:
			case <-time.After(patience):
				t.Error("the hanging run outlived within")
			}
		})
	}
}
