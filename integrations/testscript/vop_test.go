// How a testscript suite drives `vop`: each .txtar script in testdata runs in a fresh work
// directory with `vop` on PATH and STUB_VOP_DIR pointing into it.
package vopscript

import (
	"os"
	"os/exec"
	"path/filepath"
	"testing"

	"github.com/rogpeppe/go-internal/testscript"
)

func TestScripts(t *testing.T) {
	program := os.Getenv("STUB_VOP")
	if program == "" {
		found, err := exec.LookPath("stub-vop")
		if err != nil {
			const missing = "no stub-vop program: set STUB_VOP to the path of a build, or put stub-vop on PATH (a source tree builds it with: cmake --preset release && cmake --build --preset release --target stub-vop)"
			if os.Getenv("STUB_VOP_MISSING") == "skip" {
				t.Skip(missing)
			}
			t.Fatal(missing + "; STUB_VOP_MISSING=skip skips instead")
		}
		program = found
	}
	// Absolute: the link below is read from the script's own directory.
	program, _ = filepath.Abs(program)
	testscript.Run(t, testscript.Params{
		Dir: "testdata",
		Setup: func(env *testscript.Env) error {
			bin := filepath.Join(env.WorkDir, ".bin")
			if err := os.Mkdir(bin, 0o755); err != nil {
				return err
			}
			if err := os.Symlink(program, filepath.Join(bin, "vop")); err != nil {
				return err
			}
			env.Setenv("PATH", bin+string(os.PathListSeparator)+env.Getenv("PATH"))
			env.Setenv("STUB_VOP_DIR", filepath.Join(env.WorkDir, "handshake"))
			return nil
		},
	})
}
