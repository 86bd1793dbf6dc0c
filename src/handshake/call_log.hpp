// The call log: when a test has created calls.jsonl in a handshake directory that it named
// explicitly, every run appends one JSON object to it on a line of its own, so that the test can
// check how the program was called: its words, the fault file it answered from, and what `send`
// was given on its input. Without that file nothing is written and nothing is kept.
#pragma once

#include <string_view>

#include "handshake/kept_input.hpp"
#include "text/args.hpp"

namespace stub_vop {

// Opens the log for this run when it is on. The line is written later, once the run knows
// all of it.
void open_call_log();
// Where a run that reads its input keeps what the log shows of it; nullptr when the log is
// off, so that nothing is kept.
KeptInput* call_log_input();
// Appends the run's line when the log is open, and closes it; never fails and never writes
// anything else. `fault` is the fault file's name on a faulted run and empty otherwise;
// `input` is the input of a run that read it, or nullptr.
void record_call(const ArgList& words, std::string_view fault, const KeptInput* input);

}  // namespace stub_vop
