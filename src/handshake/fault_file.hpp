// Finding a command's fault file in the handshake directory, and taking this run's turn among
// its answers, so that each answer is used by exactly one run. What the run then does with the
// answer is the run's.
#pragma once

#include <string_view>

#include "handshake/fault.hpp"
#include "text/args.hpp"

namespace stub_vop {

// The directory inside the handshake directory where the counts of answers used are kept,
// out of the way of a test's own files.
inline constexpr std::string_view kStateDirectory = ".stub-vop";

struct FoundFault {
  enum class State {
    none,    // no fault: the command runs as usual
    usable,  // the run answers as the file says
    wrong,   // the file is a mistake of the test; `error` says which
  };
  State state = State::none;
  std::string_view path;  // where the file was found, for the diagnostic
  std::string_view name;  // "fault-<command>", for the call log
  FaultFileError error;
  FaultAnswer answer;  // this run's, when usable
};

// Looks for "fault-<command>" when the test named the handshake directory; without that,
// nothing is looked at. Without a file this costs one failed system call, and with a file of
// one answer only a read. A file whose `when` lines do not hold for `words`, or whose `once`
// answer another run has had, is as good as none.
FoundFault find_fault(std::string_view command, const ArgList& words);

}  // namespace stub_vop
