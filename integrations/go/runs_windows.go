package stubvop

import (
	"io"
	"os"
	"syscall"
)

// The system deletes a run's file when its process ends: a file that is there is a live run.

// endRun opens the process by its pid, checks that the run's file is still there, so that the
// handle is the run's, and ends it through that handle.
func endRun(run waiting) (bool, error) {
	process, err := os.FindProcess(run.pid)
	if err != nil {
		return false, nil
	}
	defer process.Release()
	if _, err := os.Lstat(run.path); err != nil {
		return false, nil
	}
	if err := process.Kill(); err != nil {
		return false, err
	}
	_, err = process.Wait()
	return true, err
}

// readRunFile reads the file that its run holds open, sharing its deletion, as it asks.
func readRunFile(path string) ([]byte, error) {
	name, err := syscall.UTF16PtrFromString(path)
	if err != nil {
		return nil, err
	}
	handle, err := syscall.CreateFile(name, syscall.GENERIC_READ,
		syscall.FILE_SHARE_READ|syscall.FILE_SHARE_WRITE|syscall.FILE_SHARE_DELETE, nil,
		syscall.OPEN_EXISTING, syscall.FILE_ATTRIBUTE_NORMAL, 0)
	if err != nil {
		return nil, err
	}
	file := os.NewFile(uintptr(handle), path)
	defer file.Close()
	return io.ReadAll(file)
}
