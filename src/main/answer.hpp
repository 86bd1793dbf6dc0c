// A fault file's answer, as a run gives it in place of its command's reply, or before it: the
// lines and waits, and the ending that the answer asks for. The reading of the file is the
// handshake room's.
#pragma once

#include "console/console.hpp"
#include "handshake/fault_file.hpp"

namespace stub_vop {

// The answer's lines and delays in file order, each line in one write to its stream; returns.
void write_answer(const FaultAnswer& answer);
// Installs what the answer's `on-term` asks a termination request to do while the run waits;
// nothing at all for an answer without one, which the request ends by its default action.
void arm_termination(const FaultAnswer& answer);
// The answer's end: the signal, no end at all (`hang`), or its status.
RunEnd answer_end(const FaultAnswer& answer);

// For a wrong file: one line on standard error that names the file, the line and what is wrong,
// so that it shows in the failing test's output; the run then ends with status 2.
RunEnd refuse_fault_file(const FoundFault& found);

}  // namespace stub_vop
