// Finding a command's fault file in the handshake directory, and taking this run's turn among
// its answers, so that each answer is used by exactly one run. What the run then does with the
// answer is the run's.
#pragma once

#include <string_view>

#include "handshake/answer_count.hpp"
#include "handshake/fault.hpp"
#include "text/args.hpp"

namespace stub_vop {

struct FoundFault {
  enum class State {
    none,    // no fault: the command runs as usual
    usable,  // the run answers as the file says
    wrong,   // a mistake of the test: `error` says which, or `count` why its answers
             // cannot be counted
  };
  State state = State::none;
  std::string_view path;  // where the file was found, for the diagnostic
  std::string_view name;  // "fault-<command>", for the call log
  FaultFileError error;
  CountError count;
  FaultAnswer answer;  // this run's, when usable
};

// Looks for "fault-<command>" when the test named the handshake directory; without that,
// nothing is looked at. Without a file this costs one failed system call, and with a file of
// one answer only a read. A file whose `when` lines do not hold for `words`, or whose `once`
// answer another run has had, is as good as none; the file itself is never removed, as it is
// the test's.
FoundFault find_fault(std::string_view command, const ArgList& words);

}  // namespace stub_vop
