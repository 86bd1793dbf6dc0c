// Finding a command's fault file in the handshake directory, and taking a `once` file so that
// exactly one run uses it. What the run then does with the file is the run's.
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
};

// Looks for "fault-<command>" when the test named the handshake directory; without that,
// nothing is looked at. Without a file this costs one failed system call. Of the runs that find
// a `once` file, one takes it away and uses it; the others find none.
FoundFault find_fault(std::string_view command);

}  // namespace stub_vop
