// A fault file's answer, as a run gives it in place of its command's reply: the lines, and the
// ending that the file asks for. The reading of the file is the handshake room's.
#pragma once

#include "handshake/fault_file.hpp"

namespace stub_vop {

// The answer's delay, then its lines in file order, each in one write to its stream; returns.
void write_answer(const FoundFault& found);
// The answer's end: no end at all (`hang`), or its status.
[[noreturn]] void end_answer(const FoundFault& found);

// For a wrong file: one line on standard error that names the file, the line and what is wrong,
// so that it shows in the failing test's output; then status 2.
[[noreturn]] void refuse_fault_file(const FoundFault& found);

}  // namespace stub_vop
