// Fault files: what a test puts in `fault-<command>` of the handshake directory to make one
// command fail, answer otherwise or hang. This is the reading of such a file's content; finding
// it and acting on it are the handshake's and the dispatcher's.
//
// The content is lines, each ending in a line feed (the last one may lack it, and a carriage
// return before a line feed is dropped). Empty lines and lines starting with "#" are skipped;
// every other line is a key, or a key, one space and a value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace stub_vop {

// A larger file is a mistake of the test, not a fault to act on.
inline constexpr std::size_t kMaxFaultFileSize = 64 * 1024;
inline constexpr int kMaxFaultStatus = 255;
inline constexpr std::uint32_t kMaxFaultDelay = 86'400'000;  // milliseconds: one day

enum class FaultKey { status, stdout_line, stderr_line, delay, hang, once, unknown };

// One line that is neither empty nor a comment.
struct FaultEntry {
  std::size_t line;  // counted from 1, every line of the file included
  FaultKey key;
  std::string_view key_text;
  bool has_value;
  std::string_view value;  // the rest of the line after the one space, byte for byte
};

// Walks the entries of a content in file order.
class FaultEntries {
 public:
  explicit FaultEntries(std::string_view content) : rest_(content) {}
  // The next entry; false at the end.
  bool next(FaultEntry& entry);

 private:
  std::string_view rest_;
  std::size_t line_ = 0;
};

// What the whole file asks for, beside its output lines.
struct Fault {
  int status = 1;
  std::uint32_t delay = 0;  // milliseconds before anything is written
  bool hang = false;
  bool once = false;
};

enum class FaultProblem {
  none,
  unreadable,  // a regular file that could not be opened or read
  too_large,
  unknown_key,
  not_decimal,
  out_of_range,
  value_not_allowed
};

// The first thing wrong with a file, and where.
struct FaultFileError {
  FaultProblem problem = FaultProblem::none;
  std::size_t line = 0;  // 0 for a file that is too large
  FaultEntry entry{};    // the entry at fault, when there is one
};

struct ParsedFault {
  Fault fault;
  FaultFileError error;  // problem none when the file is usable
};

// Reads the settings of a whole content. A key given twice counts as its last value.
ParsedFault parse_fault(std::string_view content);

// The usable values of a key that takes a number, for the diagnostic: "0 to 255".
std::string_view fault_range_text(FaultKey key);

}  // namespace stub_vop
