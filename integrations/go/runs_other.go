//go:build !(linux || darwin || freebsd || netbsd || openbsd || dragonfly || windows)

package stubvop

import "os"

// Where the program makes no runs known, there are none to end.
func endRun(waiting) (bool, error) { return false, nil }

func readRunFile(path string) ([]byte, error) { return os.ReadFile(path) }
