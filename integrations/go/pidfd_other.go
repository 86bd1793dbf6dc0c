//go:build (linux && (mips || mipsle || mips64 || mips64le)) || darwin || freebsd || netbsd || openbsd || dragonfly

package stubvop

import "syscall"

// Without pidfds, endRun checks the lock and signals the pid at once.
func openPidfd(int) (int, error) { return -1, syscall.ENOSYS }

func signalPidfd(int, syscall.Signal) error { return syscall.ENOSYS }
