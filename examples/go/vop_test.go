// How a Go suite drives `vop`: TestMain puts it on PATH once, every test has its own handshake
// directory from t.TempDir, and polls run in parallel.
package vopexample

import (
	"bufio"
	"encoding/json"
	"errors"
	"os"
	"os/exec"
	"path/filepath"
	"strings"
	"sync"
	"testing"
)

const event = `<EVENT type="msg" from="agent-a" json="{&quot;msg-id&quot;:&quot;in-1&quot;}">ping from subnet</EVENT>` + "\n"

func TestMain(m *testing.M) {
	program := os.Getenv("STUB_VOP")
	if program == "" {
		found, err := exec.LookPath("stub-vop")
		if err != nil {
			println("stub-vop is neither on PATH nor named by STUB_VOP")
			os.Exit(1)
		}
		program = found
	}
	program, _ = filepath.Abs(program)
	bin, err := os.MkdirTemp("", "vop-bin-")
	if err != nil {
		panic(err)
	}
	if err := os.Symlink(program, filepath.Join(bin, "vop")); err != nil {
		panic(err)
	}
	os.Setenv("PATH", bin+string(os.PathListSeparator)+os.Getenv("PATH"))
	code := m.Run()
	os.RemoveAll(bin)
	os.Exit(code)
}

// vop runs the command in the handshake directory dir. exec.Command leaves standard input
// empty (the null device) unless told otherwise, so `send` answers at once.
func vop(t *testing.T, dir string, words ...string) (string, string, int) {
	t.Helper()
	cmd := exec.Command("vop", words...)
	cmd.Env = append(os.Environ(), "STUB_VOP_DIR="+dir)
	var stdout, stderr strings.Builder
	cmd.Stdout, cmd.Stderr = &stdout, &stderr
	err := cmd.Run()
	var exit *exec.ExitError
	if errors.As(err, &exit) {
		return stdout.String(), stderr.String(), exit.ExitCode()
	} else if err != nil {
		t.Fatal(err)
	}
	return stdout.String(), stderr.String(), 0
}

func TestReplies(t *testing.T) {
	t.Parallel()
	dir := t.TempDir()
	if out, _, _ := vop(t, dir, "send", "hello"); out != "QUEUED:hello\n" {
		t.Errorf("send: %q", out)
	}
	var listing struct {
		Self struct{ ID string }
	}
	out, _, _ := vop(t, dir, "endpoint", "list", "--json", "--show-all")
	if err := json.Unmarshal([]byte(out), &listing); err != nil || listing.Self.ID != "mobile-gw" {
		t.Errorf("list: %q (%v)", out, err)
	}
	if _, errText, status := vop(t, dir, "send"); status != 2 || errText != "stub-vop: unexpected args [\"send\"]\n" {
		t.Errorf("refusal: %d %q", status, errText)
	}
}

// However many polls run at once on one armed directory, exactly one prints the event.
func TestParallelPollsGiveOneEvent(t *testing.T) {
	t.Parallel()
	dir := t.TempDir()
	if err := os.WriteFile(filepath.Join(dir, "emit-event"), nil, 0o644); err != nil {
		t.Fatal(err)
	}
	var mu sync.Mutex
	events := 0
	var wg sync.WaitGroup
	for i := 0; i < 16; i++ {
		wg.Add(1)
		go func() {
			defer wg.Done()
			out, _, _ := vop(t, dir, "api", "--adapter", "mobile", "poll", "inbox")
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
	if events != 1 {
		t.Errorf("%d events, want 1", events)
	}
}

func TestFollowStream(t *testing.T) {
	t.Parallel()
	cmd := exec.Command("vop", "endpoint", "digest", "star-1", "--follow", "--json")
	stdout, err := cmd.StdoutPipe()
	if err != nil {
		t.Fatal(err)
	}
	if err := cmd.Start(); err != nil {
		t.Fatal(err)
	}
	defer cmd.Wait()
	defer cmd.Process.Kill()
	lines := bufio.NewScanner(stdout)
	for version := 1; version <= 2; version++ {
		var record struct{ Version int }
		if !lines.Scan() || json.Unmarshal(lines.Bytes(), &record) != nil || record.Version != version {
			t.Fatalf("record %d: %q", version, lines.Text())
		}
	}
	if !lines.Scan() || lines.Text() != "" {
		t.Errorf("keep-alive: %q", lines.Text())
	}
}
