//go:build linux && !mips && !mipsle && !mips64 && !mips64le

package stubvop

import "syscall"

// The system calls' numbers, the same on every architecture here but MIPS.
const (
	sysPidfdOpen       = 434
	sysPidfdSendSignal = 424
)

func openPidfd(pid int) (int, error) {
	fd, _, errno := syscall.Syscall(sysPidfdOpen, uintptr(pid), 0, 0)
	if errno != 0 {
		return -1, errno
	}
	return int(fd), nil
}

func signalPidfd(fd int, signal syscall.Signal) error {
	if _, _, errno := syscall.Syscall6(sysPidfdSendSignal, uintptr(fd), uintptr(signal), 0, 0, 0, 0); errno != 0 {
		return errno
	}
	return nil
}
