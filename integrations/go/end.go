package stubvop

import (
	"bytes"
	"encoding/json"
	"fmt"
	"os"
	"path/filepath"
	"regexp"
	"sort"
	"strconv"
	"strings"
	"testing"
	"time"
	"unicode/utf8"
)

// What the end of a test checks beyond the log: the runs left waiting, and the answers that
// no run reached.

// waiting is a run that made itself known in the handshake directory while it waits.
type waiting struct {
	path  string
	pid   int
	args  []string // nil when the file does not say
	since time.Time
}

var runName = regexp.MustCompile(`^run-([0-9]+)-[0-9a-f]{16}$`)

// waitingRuns gives the runs' files in .stub-vop, live or not, oldest first.
func (s *Stub) waitingRuns() []waiting {
	dir := filepath.Join(s.Dir, ".stub-vop")
	entries, err := os.ReadDir(dir)
	if err != nil {
		return nil
	}
	var runs []waiting
	for _, entry := range entries {
		found := runName.FindStringSubmatch(entry.Name())
		if found == nil {
			continue
		}
		pid, err := strconv.Atoi(found[1])
		info, statErr := entry.Info()
		if err != nil || statErr != nil {
			continue
		}
		run := waiting{path: filepath.Join(dir, entry.Name()), pid: pid, since: info.ModTime()}
		if content, err := readRunFile(run.path); err == nil {
			var record struct{ Args []string }
			if json.Unmarshal(content, &record) == nil {
				run.args = record.Args
			}
		}
		runs = append(runs, run)
	}
	sort.Slice(runs, func(i, j int) bool { return runs[i].since.Before(runs[j].since) })
	return runs
}

// endRuns ends every live run of the directory, exactly: never a process that merely has the
// pid of one that has ended. Those the client left fail the test unless it allows them.
func (s *Stub) endRuns(t testing.TB) {
	t.Helper()
	own := map[int]bool{}
	s.mu.Lock()
	for _, cmd := range s.own {
		if cmd.Process != nil {
			own[cmd.Process.Pid] = true
		}
	}
	s.mu.Unlock()
	var left []string
	for _, run := range s.waitingRuns() {
		lived := time.Since(run.since)
		ended, err := endRun(run)
		if err != nil {
			t.Errorf("stubvop: a run of vop left waiting (pid %d) could not be ended: %v", run.pid, err)
			continue
		}
		if !ended || own[run.pid] {
			continue
		}
		words := "its words not known"
		if run.args != nil {
			words = fmt.Sprintf("%q", run.args)
		}
		left = append(left, fmt.Sprintf("%s (pid %d, alive %v)", words, run.pid, lived.Round(time.Millisecond)))
	}
	if len(left) > 0 && !s.runsLeftAllowed.Load() {
		t.Errorf("stubvop: %d run(s) of vop that the client started were still running at the test's end, and were ended: %s (AllowRunsLeft if the test means to leave them)",
			len(left), strings.Join(left, ", "))
	}
}

// unusedAnswers says, for each case of each fault file in place that has answers no run used,
// how many.
func (s *Stub) unusedAnswers(content []byte) []string {
	s.mu.Lock()
	defer s.mu.Unlock()
	commands := make([]string, 0, len(s.faults))
	for command := range s.faults {
		commands = append(commands, command)
	}
	sort.Strings(commands)
	var found []string
	for _, command := range commands {
		written := s.faults[command]
		// The runs of this file are logged after the log's length when it was put in place; a
		// line that was being written then is an earlier run's.
		from := int(written.from)
		if from > len(content) {
			continue
		}
		if from > 0 && content[from-1] != '\n' {
			next := bytes.IndexByte(content[from:], '\n')
			if next < 0 {
				continue
			}
			from += next + 1
		}
		used := make([]int, len(written.cases))
		for _, call := range parseCalls(content[from:], func(int, []byte, error) {}) {
			if call.Fault != "fault-"+command || call.Answer == 0 {
				continue
			}
			for _, i := range caseOf(written.cases, call) {
				used[i] = max(used[i], call.Answer)
			}
		}
		for i, c := range written.cases {
			if c.mayGoUnused || used[i] >= c.turns {
				continue
			}
			which := "scripted for " + command
			if len(written.cases) > 1 {
				which = fmt.Sprintf("of case %d scripted for %s", i+1, command)
			}
			found = append(found, fmt.Sprintf("%d of the %d answers %s went unused: runs used %d (MayGoUnused if the test means to leave them)",
				c.turns-used[i], c.turns, which, used[i]))
		}
	}
	return found
}

// caseOf gives the cases that may have answered call: the first whose conditions hold, and
// before it those that the log cannot tell (an input kept only in part).
func caseOf(cases []caseTurns, call Call) []int {
	var maybe []int
	for i, c := range cases {
		holds, sure := c.holds(call)
		if holds && sure {
			return append(maybe, i)
		}
		if holds {
			maybe = append(maybe, i)
		}
	}
	return maybe
}

// holds tells whether the case's conditions hold for call, and whether the log can be sure.
func (c caseTurns) holds(call Call) (bool, bool) {
	if c.words != 0 && len(call.Args) != c.words {
		return false, true
	}
	for word, text := range c.when {
		if word > len(call.Args) || call.Args[word-1] != text {
			return false, true
		}
	}
	for word, pattern := range c.glob {
		if word > len(call.Args) || !globMatches(pattern, call.Args[word-1]) {
			return false, true
		}
	}
	sure := true
	for _, text := range c.input {
		if !bytes.Contains(call.Stdin, []byte(text)) {
			if !call.StdinTruncated {
				return false, true
			}
			sure = false
		}
	}
	return true, sure
}

// globMatches tells whether word matches pattern: "*" any run of characters, "?" one, every
// other byte itself.
func globMatches(pattern, word string) bool {
	p, w := 0, 0
	star, starWord := -1, 0
	for w < len(word) {
		switch {
		case p < len(pattern) && pattern[p] == '*':
			p++
			star, starWord = p, w
		case p < len(pattern) && pattern[p] == '?':
			_, size := utf8.DecodeRuneInString(word[w:])
			p, w = p+1, w+size
		case p < len(pattern) && pattern[p] == word[w]:
			p, w = p+1, w+1
		case star < 0:
			return false
		default:
			_, size := utf8.DecodeRuneInString(word[starWord:])
			starWord += size
			p, w = star, starWord
		}
	}
	for p < len(pattern) && pattern[p] == '*' {
		p++
	}
	return p == len(pattern)
}
