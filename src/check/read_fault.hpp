// The companion's one way into a fault file: what a run makes of its content, through the
// program's own reading of it (handshake/fault.hpp), and the run's own words for a wrong one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "handshake/fault.hpp"
#include "text/text_sink.hpp"

namespace stub_vop::check {

// One case of a usable content, as the runs number and count it.
struct CaseFacts {
  std::size_t index = 0;    // from 0, as its count is named (fault_record.hpp)
  std::size_t cases = 1;    // of the whole file
  std::uint64_t turns = 1;  // its answers as runs take them, `times` counted
  bool once = false;        // its last answer serves one run
  bool counted = false;     // it keeps a count of its answers; else a mark once answered
};

// The first thing wrong with the content of a file of a command that takes input or not;
// problem none when it is usable.
FaultFileError check_fault(std::string_view content, bool takes_input);
// The cases of a usable content, in file order; gives how many there are.
std::size_t for_each_case(std::string_view content, void (*see)(void* context, const CaseFacts&),
                          void* context);
// What a run writes after the file's path for a wrong content, or a file it cannot read:
// ":1: status 256 is out of range (0 to 255)".
void describe_wrong_fault(const FaultFileError& error, TextSink& out);

}  // namespace stub_vop::check
