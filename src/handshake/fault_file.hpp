// Finding a command's fault file in the handshake directory, and taking this run's turn among
// its answers, so that each answer is used by exactly one run. What the run then does with the
// answer is the run's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "console/console.hpp"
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
  std::string_view name;  // "fault-<command>", for the call log
  FaultFileError error;
  CountError count;
  FaultAnswer answer;  // this run's, when usable
  // What the run read, for the record of it (keep_fault_read): the content, its version
  // (fault_record.hpp), the case that answered from 0 and, in a file of several cases, from 1
  // (0 in a file of one), and whether that case keeps a count.
  std::string_view text;
  std::uint64_t version = 0;
  std::size_t case_index = 0;
  std::size_t case_number = 0;
  bool counted = false;
  // The record is kept; runs had read another version of the file before this one.
  bool kept = false;
  bool later_version = false;
  // The file asks about the run's input: it is decided once the input has ended, by
  // decide_fault_after_input, and until then the state is none.
  bool after_input = false;
};

// Looks for "fault-<command>" when the test named the handshake directory; without that,
// nothing is looked at. Without a file this costs one failed system call, and with a file of
// one answer only a read. A file whose `when` lines do not hold for `words`, or whose `once`
// answer another run has had, is as good as none; the file itself is never removed, as it is
// the test's. For a command that takes input (`takes_input`), a file with `input-contains`
// lines takes no turn here: see after_input.
FoundFault find_fault(std::string_view name, const ArgList& words, bool takes_input);

// For a file decided after the input: what the input is shown to, besides `also`, so that its
// `input-contains` texts are looked for as it streams past.
InputWatcher fault_input_watcher(InputWatcher also);
// Once the input has ended: the case that holds, and this run's turn in it, as find_fault
// decides them for a file that does not look at the input.
void decide_fault_after_input(FoundFault& found, const ArgList& words);
// The paths of the count of the answer `found` chose, again, for the diagnostic of a count
// that cannot be kept: `found.count`'s path names one of them, or the directory.
CountPaths count_paths_again(const FoundFault& found);
// Or the run ends while its input comes, before the file is decided: the search of the input
// is given up.
void give_up_fault_input();

// Keeps the record of what the run read (fault_record.hpp): the file's version, once it has
// been read, and once the answer is decided, the mark of a case that keeps no count. After the
// turn is taken and what a termination request does is set, so that neither waits for it; a
// record that cannot be kept changes nothing of the run.
void keep_fault_read(FoundFault& found);

}  // namespace stub_vop
