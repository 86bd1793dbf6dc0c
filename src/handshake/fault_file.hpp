// Finding a command's fault file in the handshake directory, taking a `once` file so that
// exactly one run uses it, and answering as the file says.
#pragma once

#include <string_view>

#include "handshake/fault.hpp"

namespace stub_vop {

struct FoundFault {
  enum class State {
    none,    // no fault: the command runs as usual
    usable,  // the run answers as the file says
    wrong,   // the file is a mistake of the test; `parsed.error` says which
  };
  State state = State::none;
  std::string_view path;     // where the file was found, for the diagnostic
  std::string_view name;     // "fault-<command>", for the call log
  std::string_view content;  // the file as read; the output lines are taken from it
  ParsedFault parsed;
  int read_error = 0;  // the system's code, for a file that could not be read
};

// Looks for "fault-<command>" when the test named the handshake directory explicitly; without
// that, nothing is looked at. Without a file this costs one failed system call.
FoundFault find_fault(std::string_view command);

// For a wrong file: one line on standard error that names the file, the line and what is wrong,
// so that it shows in the failing test's output; then status 2.
[[noreturn]] void refuse_fault_file(const FoundFault& found);
// For a usable file, in place of the command: the delay, the lines in file order, each in one
// write, then the status, or no end at all.
[[noreturn]] void answer_from_fault(const FoundFault& found);

}  // namespace stub_vop
