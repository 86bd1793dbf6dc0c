// A test that leaves a run of the program waiting and never ends: run by the suite's
// TestARunLeftByAKilledTestBinaryEndsAtItsBound with `go test -timeout`, which kills this test
// binary with a panic, so that none of its cleanups run.
package killed

import (
	"bufio"
	"os"
	"path/filepath"
	"strconv"
	"testing"
	"time"

	"stubvop"
)

func TestLeftWaiting(t *testing.T) {
	out := os.Getenv("KILLED_OUT")
	limit, err := strconv.Atoi(os.Getenv("KILLED_WAIT_LIMIT_MS"))
	if out == "" || err != nil {
		t.Skip("run by the suite's TestARunLeftByAKilledTestBinaryEndsAtItsBound")
	}
	vop := stubvop.New(t)
	vop.WaitLimit(time.Duration(limit) * time.Millisecond)
	listen := vop.Command("api", "--adapter", "mobile", "listen")
	stderr, err := os.Create(filepath.Join(out, "stderr"))
	if err != nil {
		t.Fatal(err)
	}
	listen.Stderr = stderr
	stdout, err := listen.StdoutPipe()
	if err != nil {
		t.Fatal(err)
	}
	if err := listen.Start(); err != nil {
		t.Fatal(err)
	}
	if line, err := bufio.NewReader(stdout).ReadString('\n'); line != "READY:stub\n" {
		t.Fatalf("listen: %q (%v)", line, err)
	}
	if err := os.WriteFile(filepath.Join(out, "dir"), []byte(vop.Dir), 0o644); err != nil {
		t.Fatal(err)
	}
	select {} // until the time-out kills the test binary
}
