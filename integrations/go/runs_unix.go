//go:build linux || darwin || freebsd || netbsd || openbsd || dragonfly

package stubvop

import (
	"errors"
	"fmt"
	"os"
	"syscall"
	"time"
)

// A run holds an exclusive lock on its file for as long as it lives.

// held tells whether the run of the file at path is alive: its lock is refused to a reader.
func held(path string) (bool, error) {
	fd, err := syscall.Open(path, syscall.O_RDONLY|syscall.O_CLOEXEC, 0)
	if errors.Is(err, syscall.ENOENT) {
		return false, nil
	} else if err != nil {
		return false, err
	}
	defer syscall.Close(fd)
	err = syscall.Flock(fd, syscall.LOCK_SH|syscall.LOCK_NB)
	if errors.Is(err, syscall.EWOULDBLOCK) {
		return true, nil
	}
	return false, err
}

// endRun kills the run if it is alive, and waits for its lock to go with it. Where there are
// pidfds, the process is named by one before the lock is checked, so that what is killed is
// the run that held it; elsewhere a pid is reused only after the run has ended.
func endRun(run waiting) (bool, error) {
	pidfd, err := openPidfd(run.pid)
	if errors.Is(err, syscall.ESRCH) {
		return false, nil
	} else if err != nil && !errors.Is(err, syscall.ENOSYS) {
		return false, err
	}
	if err == nil {
		defer syscall.Close(pidfd)
	}
	alive, err := held(run.path)
	if !alive || err != nil {
		return false, err
	}
	if pidfd >= 0 {
		err = signalPidfd(pidfd, syscall.SIGKILL)
	} else {
		err = syscall.Kill(run.pid, syscall.SIGKILL)
	}
	if err != nil && !errors.Is(err, syscall.ESRCH) {
		return false, err
	}
	for waited := time.Duration(0); waited < 10*time.Second; waited += 5 * time.Millisecond {
		if alive, err := held(run.path); !alive || err != nil {
			return true, err
		}
		time.Sleep(5 * time.Millisecond)
	}
	return true, fmt.Errorf("it still holds its lock 10s after it was killed")
}

func readRunFile(path string) ([]byte, error) { return os.ReadFile(path) }
