// The call log: when a test has created calls.jsonl in a handshake directory that it named
// explicitly, every run appends its argument list to it as one line of JSON, so that the test
// can check how the program was called. Without that file nothing is written.
#pragma once

#include "text/args.hpp"

namespace stub_vop {

// Appends the line when the log is on; never fails and never writes anything else.
void record_call(const ArgList& words);

}  // namespace stub_vop
