// Fault files: what a test puts in `fault-<command>` of the handshake directory to make one
// command fail, answer otherwise or hang. This is the grammar of such a file and the reading of
// its content, a pure function over bytes; finding the file is fault_file.hpp's, and acting on
// it is the run's.
//
// The content is lines, each ending in a line feed (the last one may lack it, and a carriage
// return at a line's end is dropped). Empty lines and lines starting with "#" are skipped;
// every other line is a key, or a key, one space and a value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "text/text_sink.hpp"

namespace stub_vop {

// A larger file is a mistake of the test, not a fault to act on.
inline constexpr std::size_t kMaxFaultFileSize = 64 * 1024;

enum class FaultKey { status, stdout_line, stderr_line, delay, hang, once, unknown };

// What a key's value is: none at all, a decimal number in a range, or any text.
enum class ValueKind { none, number, text };

struct FaultKeyRow {
  std::string_view name;
  FaultKey key;
  ValueKind kind;
  std::uint32_t low = 0;  // the range of a number, both ends included
  std::uint32_t high = 0;
};

// The grammar: every key of a fault file, in the order the diagnostic lists them. The reading,
// the diagnostics and the helpers' copies (checked by a test) all come from this table.
// clang-format off
inline constexpr FaultKeyRow kFaultKeys[] = {
    {"status", FaultKey::status, ValueKind::number, 0, 255},
    {"stdout", FaultKey::stdout_line, ValueKind::text},
    {"stderr", FaultKey::stderr_line, ValueKind::text},
    {"delay", FaultKey::delay, ValueKind::number, 0, 86'400'000},  // milliseconds: one day
    {"hang", FaultKey::hang, ValueKind::none},
    {"once", FaultKey::once, ValueKind::none},
};
// clang-format on

// The table's row of a key.
const FaultKeyRow& fault_key_row(FaultKey key);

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
  std::size_t line = 0;  // 0 for the file as a whole
  FaultEntry entry{};    // the entry at fault, when there is one
  int system_error = 0;  // the system's code, for a file that could not be read
};

struct ParsedFault {
  Fault fault;
  FaultFileError error;  // problem none when the file is usable
};

// Reads the settings of a whole content. A key given twice counts as its last value.
ParsedFault parse_fault(std::string_view content);

// What is wrong, as it follows the file's path in the diagnostic:
// ":3: status 256 is out of range (0 to 255)". `system_message` is the system's words for the
// error of a file that could not be read.
void describe_fault_problem(const FaultFileError& error, std::string_view system_message,
                            TextSink& out);

}  // namespace stub_vop
