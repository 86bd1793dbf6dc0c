// The call log: when a test has created calls.jsonl in a handshake directory that it named
// explicitly, every run appends one JSON object to it on a line of its own, so that the test can
// check how the program was called: its words, the fault file it answered from, and what `send`
// was given on its input; where the test asks, its working directory and the values of the
// variables it names. Without that file nothing is written and nothing is kept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "console/console.hpp"
#include "handshake/kept_input.hpp"
#include "platform/result.hpp"
#include "text/args.hpp"
#include "text/text_sink.hpp"

namespace stub_vop {

// What a run's line says beside its words.
struct CallFacts {
  bool refused = false;      // no row matched, or the command's fault file was wrong
  std::string_view fault;    // the fault file's name on a faulted run, else empty
  std::uint64_t answer = 0;  // the answer it used, on a faulted run
  bool took_input = false;   // the run took its input (`send`): the line shows it
  // On a faulted run: the case that answered, from 1, when the file has several (else 0), and
  // the file's version, shown when runs had read another version of the file before.
  std::size_t fault_case = 0;
  std::uint64_t fault_version = 0;
  bool shows_version = false;
};

// Opens the log for this run when it is on. The line is written later, once the run knows
// all of it.
void open_call_log();
// What a run that takes its input shows it to: the log keeps what it will show of it, and
// nothing when the log is off.
InputWatcher call_log_watcher();
// Appends the run's line when the log is open, and closes it; never writes anything else. A
// line that cannot be written is lost, but a log that cannot be locked takes no line and is
// the step given back: no run could tell its line whole from the others', so the run must be
// refused (describe_unlocked_log).
platform::Result record_call(const ArgList& words, const CallFacts& facts);
// For a run that its answer may end while it waits for its input (`on-term status`): the line
// it is to have then, with `words` (which outlive the run) and the input kept so far, until
// record_call writes the run's line.
void keep_call_for_end(const ArgList& words, const CallFacts& facts);
// Appends the kept line, if any; for the end on a termination request, which comes only while
// the run waits, never while record_call is under way.
void record_kept_call();
// What is wrong, as it follows "stub-vop: " in the refusal:
// "/tmp/t/calls.jsonl: cannot lock the call log: flock: No locks available".
void describe_unlocked_log(platform::Result failed, TextSink& out);

}  // namespace stub_vop
