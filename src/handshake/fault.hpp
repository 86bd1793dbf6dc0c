// Fault files: what a test puts in `fault-<command>` of the handshake directory to make one
// command fail, answer otherwise, end by a signal or hang, one answer after another. This is
// the grammar of such a file and the reading of its content, pure functions over bytes;
// finding the file and taking turns is fault_file.hpp's, and acting on it is the run's.
//
// The content is lines, each ending in a line feed (the last one may lack it, and a carriage
// return at a line's end is dropped). Empty lines and lines starting with "#" are skipped;
// every other line is a key, or a key, one space and a value. A line `then` ends one answer
// and starts the next; `when` lines belong to the whole file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/platform.hpp"
#include "text/args.hpp"
#include "text/text_sink.hpp"

namespace stub_vop {

// A larger file is a mistake of the test, not a fault to act on.
inline constexpr std::size_t kMaxFaultFileSize = 64 * 1024;

enum class FaultKey {
  status,
  stdout_line,
  stderr_line,
  delay,
  hang,
  once,
  then,
  times,
  reply,
  signal,
  when,
  on_term,
  unknown
};

// What a key's value is: none at all, a decimal number in a range, any text, a signal's name,
// a word's number in a range, one space and a text, or what a termination request does.
enum class ValueKind { none, number, text, signal_name, word_and_text, termination };

// How often a key may stand in one answer: as often as the answer needs, or once at most.
enum class Repeats { allowed, never };

struct FaultKeyRow {
  std::string_view name;
  FaultKey key;
  ValueKind kind;
  Repeats repeats;
  std::uint32_t low = 0;  // the range of a number, both ends included
  std::uint32_t high = 0;
};

// The grammar: every key of a fault file, in the order the diagnostic lists them. The reading,
// the diagnostics and the helpers' copies (checked by a test) all come from this table.
// clang-format off
inline constexpr FaultKeyRow kFaultKeys[] = {
    {"status", FaultKey::status, ValueKind::number, Repeats::never, 0, 255},
    {"stdout", FaultKey::stdout_line, ValueKind::text, Repeats::allowed},
    {"stderr", FaultKey::stderr_line, ValueKind::text, Repeats::allowed},
    {"delay", FaultKey::delay, ValueKind::number, Repeats::allowed, 0, 86'400'000},  // milliseconds: one day
    {"hang", FaultKey::hang, ValueKind::none, Repeats::never},
    {"once", FaultKey::once, ValueKind::none, Repeats::never},
    {"then", FaultKey::then, ValueKind::none, Repeats::allowed},
    {"times", FaultKey::times, ValueKind::number, Repeats::never, 1, 1'000'000},
    {"reply", FaultKey::reply, ValueKind::none, Repeats::never},
    {"signal", FaultKey::signal, ValueKind::signal_name, Repeats::never},
    // The file's, not an answer's: several must all hold.
    {"when", FaultKey::when, ValueKind::word_and_text, Repeats::allowed, 1, 1'000'000},
    // What a termination request does while the answer waits: `ignore`, or `status N` after the
    // answer's `on-term stdout TEXT` and `on-term stderr TEXT` lines, in order.
    {"on-term", FaultKey::on_term, ValueKind::termination, Repeats::allowed, 0, 255},
};
// clang-format on

struct SignalName {
  std::string_view name;
  platform::Signal signal;
};

// The signals a run can end by, by the names `signal` takes.
// clang-format off
inline constexpr SignalName kSignalNames[] = {
    {"HUP", platform::Signal::hangup},     {"INT", platform::Signal::interrupt},
    {"QUIT", platform::Signal::quit},      {"ILL", platform::Signal::illegal_instruction},
    {"ABRT", platform::Signal::abort},     {"BUS", platform::Signal::bus_error},
    {"FPE", platform::Signal::arithmetic}, {"KILL", platform::Signal::kill},
    {"USR1", platform::Signal::user1},     {"SEGV", platform::Signal::segmentation},
    {"USR2", platform::Signal::user2},     {"PIPE", platform::Signal::broken_pipe},
    {"ALRM", platform::Signal::alarm},     {"TERM", platform::Signal::terminate},
};
// clang-format on

// The table's row of a key.
const FaultKeyRow& fault_key_row(FaultKey key);

// One line that is neither empty nor a comment.
struct FaultEntry {
  std::size_t line;  // counted from 1, every line of the file included
  FaultKey key;
  std::string_view text;  // the whole line, without its line end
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

enum class FaultProblem {
  none,
  unreadable,  // a regular file that could not be opened or read
  too_large,
  unknown_key,
  not_decimal,
  out_of_range,
  value_not_allowed,
  not_a_signal,
  no_word_text,  // `when` with a number but no text after it
  empty_before,  // `then` with no answer before it
  empty_after,   // `then` with no answer after it
  once_not_last,
  hang_and_signal,
  given_twice,   // a key that an answer holds at most once, a second time
  never_a_word,  // `when` with a text that no argument can be (a NUL, bytes that are not UTF-8)
  not_a_termination,     // `on-term` with a value it does not take
  termination_twice,     // `on-term ignore` or `on-term status` a second time in one answer
  lines_without_status,  // `on-term stdout` or `on-term stderr` without `on-term status`
};

// The first thing wrong with a file, and where.
struct FaultFileError {
  FaultProblem problem = FaultProblem::none;
  std::size_t line = 0;  // 0 for the file as a whole
  FaultEntry entry{};    // the entry at fault, when there is one
  int system_error = 0;  // the system's code, for a file that could not be read
};

// What a whole file says, beside its answers' contents.
struct FaultPlan {
  FaultFileError error;     // problem none when the file is usable
  std::uint64_t turns = 1;  // its answers as runs take them, `times` counted
  bool once = false;        // the last answer is used once, and then the file no more
  bool has_when = false;
};

// The number that an entry of a usable file gives (`delay`, `status`, `times`, `when`'s word).
std::uint32_t entry_number(const FaultEntry& entry);

// Reads and checks a whole content.
FaultPlan parse_fault(std::string_view content);

// True when every `when` line of a usable content holds for the words.
bool fault_applies(std::string_view content, const ArgList& words);

// One answer of a usable file.
struct FaultAnswer {
  std::uint64_t number = 1;  // 1-based, `times` counted, as the call log shows it
  std::string_view body;     // its lines, for the lines and delays in file order
  int status = 1;            // 1 without `status`, or 0 with `reply`
  bool reply = false;
  bool hang = false;
  bool ends_by_signal = false;
  platform::Signal signal = platform::Signal::terminate;
  bool waits = false;  // it hangs, or has a delay that is not 0
  // What a termination request does while the run waits: the default action, nothing, or the
  // end with `on_term_status` after the answer's `on-term` lines.
  enum class OnTerm { default_action, ignore, end } on_term = OnTerm::default_action;
  int on_term_status = 0;
};

// What an `on-term` value says.
enum class TermWord { ignore, status, stdout_line, stderr_line, unknown };
TermWord term_word(std::string_view value);
// The text of an `on-term stdout` or `on-term stderr` value (empty for the bare word).
std::string_view term_text(std::string_view value);

// The answer of turn `turn` (0-based); a turn past the last gets the last answer.
FaultAnswer fault_answer(std::string_view content, std::uint64_t turn);

// What is wrong, as it follows the file's path in the diagnostic:
// ":3: status 256 is out of range (0 to 255)". `system_message` is the system's words for the
// error of a file that could not be read.
void describe_fault_problem(const FaultFileError& error, std::string_view system_message,
                            TextSink& out);

}  // namespace stub_vop
