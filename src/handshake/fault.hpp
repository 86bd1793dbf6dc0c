// Fault files: what a test puts in `fault-<command>` of the handshake directory to make one
// command fail, answer otherwise, end by a signal or hang, one answer after another. This is
// the grammar of such a file and its reading, once, into a plan that everything acting on the
// file goes by; finding the file and taking turns is fault_file.hpp's, and acting on its
// answer is the run's.
//
// The content is lines, each ending in a line feed (the last one may lack it, and a carriage
// return at a line's end is dropped). Empty lines and lines starting with "#" are skipped;
// every other line is a key, or a key, one space and a value. A line `case` starts a case of
// its own (the lines before the first one, if any, are the first case); the first case whose
// conditions (`when`, `when-glob`, `words`, `input-contains`) all hold answers, and the
// conditions belong to their case, wherever they stand in it. Within a case, a line `then`
// ends one answer and starts the next.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/platform.hpp"
#include "platform/scratch.hpp"
#include "text/args.hpp"
#include "text/text_sink.hpp"

namespace stub_vop {

// A larger file is a mistake of the test, not a fault to act on.
inline constexpr std::size_t kMaxFaultFileSize = 64 * 1024;

enum class FaultKey : std::uint8_t {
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
  stdout_text,
  stderr_text,
  stdout_bytes,
  stderr_bytes,
  case_start,
  when_glob,
  words,
  input_contains,
  on_term,
  unknown
};

// What a key's value is: none at all, a decimal number in a range, any text, a signal's name,
// a word's number in a range, one space and a text, bytes in base64, or what a termination
// request does.
enum class ValueKind { none, number, text, signal_name, word_and_text, base64, termination };

// How often a key may stand in one answer: as often as the answer needs, or once at most; or
// once at most in a case.
enum class Repeats { allowed, never, once_per_case };

// What a key is to its case: part of an answer, a condition of the case, or the start of one.
enum class KeyRole { answer, condition, case_start };

struct FaultKeyRow {
  std::string_view name;
  FaultKey key;
  ValueKind kind;
  Repeats repeats;
  KeyRole role = KeyRole::answer;
  std::uint32_t low = 0;  // the range of a number, both ends included
  std::uint32_t high = 0;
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
  no_word_text,  // `when` or `when-glob` with a number but no text after it
  empty_before,  // `then` with no answer before it
  empty_after,   // `then` with no answer after it
  once_not_last,
  hang_and_signal,
  given_twice,   // a key that an answer holds at most once, a second time
  never_a_word,  // `when` or `when-glob` with a text no argument can be (a NUL, not UTF-8)
  not_base64,
  empty_case,            // `case` with nothing after it before the next case or the end
  never_reached,         // a case after one that has no condition
  past_words,            // `when` or `when-glob` past the count that its case's `words` gives
  words_too_few,         // `words` below a word that its case's `when` or `when-glob` asks for
  input_not_taken,       // `input-contains` for a command that takes no input
  not_a_termination,     // `on-term` with a value it does not take
  termination_twice,     // `on-term ignore` or `on-term status` a second time in one answer
  lines_without_status,  // `on-term stdout` or `on-term stderr` without `on-term status`
  glob_too_costly,       // `when-glob` past kMaxGlobSearch (see glob_searched_bytes)
};

// What an `on-term` value says.
enum class TermWord : std::uint8_t { ignore, status, stdout_line, stderr_line, unknown };

// Some of `on-term`'s values, for a rule about them; kEveryForm for a rule about every value.
using TermForms = std::uint8_t;
inline constexpr TermForms kEveryForm = 0xff;
template <typename... Words>
constexpr TermForms term_forms(Words... words) {
  return static_cast<TermForms>(((1u << static_cast<unsigned>(words)) | ...));
}

// What a rule between lines says, and where the reading checks it.
enum class FaultRuleKind {
  has_lines,         // a `key` line (case) has a line after it before the next case or the
                     // end: at the case's end, naming the line
  answer_before,     // a `key` line (then) ends an answer that has a line: at the line
  answer_after,      // a `key` line (then) starts an answer that has a line: at the case's end,
                     // naming the last such line
  conditions_above,  // a `key` line (case) comes after cases that each have a condition: at
                     // the line
  not_with,          // `key` and `other` never stand in one answer: at the later of the two
  one_of,            // at most one line of `key` in `forms` in an answer: at the second
  needs,             // `key` in `forms` only in an answer with `other` in `other_forms`: at the
                     // answer's end, naming the first such line
  last_answer,       // `key` only in its case's last answer: at the `then` after it, naming it
  within_words,      // no word's number (of a line whose value starts with one) past its case's
                     // `key`: at the line, with the case's `key`
  covers_words,      // `key` no lower than a word's number its case asked for before it: at
                     // the line, with the highest such number
  takes_input,       // `key` only for a command whose runs take input: at the line
};

struct FaultRule {
  FaultProblem problem;
  FaultRuleKind kind;
  FaultKey key;
  TermForms forms = kEveryForm;
  FaultKey other = FaultKey::unknown;
  TermForms other_forms = kEveryForm;
};

// The grammar: every key of a fault file, in the order the diagnostic lists them. The reading,
// the diagnostics and the helpers' copies (checked by a test) all come from this table.
// clang-format off
inline constexpr FaultKeyRow kFaultKeys[] = {
    {"status", FaultKey::status, ValueKind::number, Repeats::never, KeyRole::answer, 0, 255},
    {"stdout", FaultKey::stdout_line, ValueKind::text, Repeats::allowed},
    {"stderr", FaultKey::stderr_line, ValueKind::text, Repeats::allowed},
    {"delay", FaultKey::delay, ValueKind::number, Repeats::allowed, KeyRole::answer, 0, 86'400'000},  // milliseconds: one day
    {"hang", FaultKey::hang, ValueKind::none, Repeats::never},
    {"once", FaultKey::once, ValueKind::none, Repeats::never},
    {"then", FaultKey::then, ValueKind::none, Repeats::allowed},
    {"times", FaultKey::times, ValueKind::number, Repeats::never, KeyRole::answer, 1, 1'000'000},
    {"reply", FaultKey::reply, ValueKind::none, Repeats::never},
    {"signal", FaultKey::signal, ValueKind::signal_name, Repeats::never},
    // The case's, not an answer's: several must all hold.
    {"when", FaultKey::when, ValueKind::word_and_text, Repeats::allowed, KeyRole::condition, 1, 1'000'000},
    // Output without a line feed of its own: the text as it stands, or bytes in base64.
    {"stdout-text", FaultKey::stdout_text, ValueKind::text, Repeats::allowed},
    {"stderr-text", FaultKey::stderr_text, ValueKind::text, Repeats::allowed},
    {"stdout-bytes", FaultKey::stdout_bytes, ValueKind::base64, Repeats::allowed},
    {"stderr-bytes", FaultKey::stderr_bytes, ValueKind::base64, Repeats::allowed},
    {"case", FaultKey::case_start, ValueKind::none, Repeats::allowed, KeyRole::case_start},
    // A word that matches a pattern: "*" any run of characters, "?" one character.
    {"when-glob", FaultKey::when_glob, ValueKind::word_and_text, Repeats::allowed, KeyRole::condition, 1, 1'000'000},
    // How many words the run has, exactly.
    {"words", FaultKey::words, ValueKind::number, Repeats::once_per_case, KeyRole::condition, 1, 1'000'000},
    // A text that comes somewhere in the input: `send`'s only.
    {"input-contains", FaultKey::input_contains, ValueKind::text, Repeats::allowed, KeyRole::condition},
    // What a termination request does while the answer waits: `ignore`, or `status N` after the
    // answer's `on-term stdout TEXT` and `on-term stderr TEXT` lines, in order.
    {"on-term", FaultKey::on_term, ValueKind::termination, Repeats::allowed, KeyRole::answer, 0, 255},
};

// What the rows cannot say alone: the rules between lines, each with the problem it gives, in
// the order the reading checks them where several could apply at once. (How often a key may
// stand is its row's, checked before these.)
inline constexpr FaultRule kFaultRules[] = {
    {FaultProblem::empty_case, FaultRuleKind::has_lines, FaultKey::case_start},
    {FaultProblem::empty_before, FaultRuleKind::answer_before, FaultKey::then},
    {FaultProblem::empty_after, FaultRuleKind::answer_after, FaultKey::then},
    // A case without a condition answers every run that reaches it.
    {FaultProblem::never_reached, FaultRuleKind::conditions_above, FaultKey::case_start},
    // A run either hangs or ends by a signal.
    {FaultProblem::hang_and_signal, FaultRuleKind::not_with, FaultKey::hang, kEveryForm, FaultKey::signal},
    {FaultProblem::termination_twice, FaultRuleKind::one_of, FaultKey::on_term, term_forms(TermWord::ignore, TermWord::status)},
    // Lines for a termination are written only by an answer that ends on one with a status.
    {FaultProblem::lines_without_status, FaultRuleKind::needs, FaultKey::on_term, term_forms(TermWord::stdout_line, TermWord::stderr_line), FaultKey::on_term, term_forms(TermWord::status)},
    {FaultProblem::once_not_last, FaultRuleKind::last_answer, FaultKey::once},
    // Conditions on the words that could never all hold.
    {FaultProblem::past_words, FaultRuleKind::within_words, FaultKey::words},
    {FaultProblem::words_too_few, FaultRuleKind::covers_words, FaultKey::words},
    {FaultProblem::input_not_taken, FaultRuleKind::takes_input, FaultKey::input_contains},
};
// clang-format on

// The shortest key's length: every line that is neither empty nor a comment takes it at least.
constexpr std::size_t shortest_fault_key() {
  std::size_t shortest = kFaultKeys[0].name.size();
  for (const FaultKeyRow& row : kFaultKeys) {
    if (row.name.size() < shortest) shortest = row.name.size();
  }
  return shortest;
}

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

// The first thing wrong with a file, and where.
struct FaultFileError {
  FaultProblem problem = FaultProblem::none;
  std::size_t line = 0;     // 0 for the file as a whole
  FaultEntry entry{};       // the entry at fault, when there is one
  int system_error = 0;     // the system's code, for a file that could not be read
  std::uint32_t other = 0;  // past_words: the case's `words`; words_too_few: the word asked for
};

class FaultPlan;

// One line of a plan, as it was read.
struct FaultLine {
  FaultKey key = FaultKey::unknown;
  TermWord term = TermWord::unknown;  // what an `on-term` line says
  // The number it gives: a status, a delay, `times`, a word's number (`when`, `when-glob`),
  // `words`, `on-term status`'s; a signal's place in kSignalNames; an `input-contains` line's
  // place among the file's (from 0). 0 for any other line.
  std::uint32_t number = 0;
  // Its text, byte for byte: the value; the text after a word's number; the text of an
  // `on-term stdout` or `on-term stderr` line. Empty for a line without one.
  std::string_view text;
};

// Lines of a plan in file order, read as they are gone over.
class FaultLines {
 public:
  class Iterator {
   public:
    Iterator(const FaultPlan* plan, std::uint32_t at) : plan_(plan), at_(at) {}
    FaultLine operator*() const;
    Iterator& operator++() {
      ++at_;
      return *this;
    }
    bool operator==(const Iterator& other) const { return at_ == other.at_; }

   private:
    const FaultPlan* plan_;
    std::uint32_t at_;
  };

  constexpr FaultLines() = default;
  Iterator begin() const { return {plan_, first_}; }
  Iterator end() const { return {plan_, end_}; }
  bool empty() const { return first_ == end_; }

 private:
  friend class FaultPlan;
  constexpr FaultLines(const FaultPlan* plan, std::uint32_t first, std::uint32_t end)
      : plan_(plan), first_(first), end_(end) {}

  const FaultPlan* plan_ = nullptr;
  std::uint32_t first_ = 0;
  std::uint32_t end_ = 0;
};

// One answer of a plan, as a run takes it.
struct FaultAnswer {
  std::uint64_t number = 1;  // 1-based, `times` counted, as the call log shows it
  std::string_view body;     // its lines, comments and its case's conditions among them
  FaultLines lines;          // its lines, for the lines, bytes and delays in file order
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
  std::uint32_t times = 1;  // the turns it takes
  bool once = false;
};

// One case of a plan.
struct FaultCase {
  std::size_t index = 0;    // from 0, in file order
  std::string_view body;    // its lines, without the `case` line that starts it
  FaultLines lines;         // its conditions and its answers' lines, their `then` lines between
  std::uint64_t turns = 1;  // its answers as runs take them, `times` counted
  bool once = false;        // its last answer is used once, and then the case no more
};

// A fault file read once: its lines, each with its number and its text, in cases and answers.
// Choosing the case, the answer, writing it, the end on a termination request and the search
// of the input all go by the plan and never read the content again. It holds views into the
// content, which must outlive it, and storage of a fixed size for the largest file: too large
// for a small stack, it lives in static storage (where it costs nothing until a file is read
// into it) or on the heap of a program that has one.
class FaultPlan {
 public:
  // Every line that is neither empty nor a comment takes the shortest key and a line feed at
  // least, but for the last one, which may lack its line feed.
  static constexpr std::size_t kMaxLines = (kMaxFaultFileSize + 1) / (shortest_fault_key() + 1);

  FaultFileError error;     // problem none when the file is usable
  std::uint64_t turns = 0;  // its answers as runs take them, `times` counted: of its last case
  bool once = false;        // the last answer is used once, and then the case no more: the same
  bool has_when = false;    // a condition on the words
  bool has_input = false;   // an `input-contains` line
  std::size_t cases = 0;

  constexpr FaultPlan() = default;
  FaultPlan(const FaultPlan&) = delete;
  FaultPlan& operator=(const FaultPlan&) = delete;

  // Reads and checks a whole content, in place of whatever the plan held; `takes_input` says
  // whether the command's runs take input that `input-contains` can look at.
  void read(std::string_view content, bool takes_input = true);

  // Of a usable plan: every line in file order, and its cases in file order, the first and each
  // after another (false after the last).
  FaultLines lines() const { return {this, 0, count_}; }
  FaultCase first_case() const;
  bool next_case(FaultCase& current) const;
  // The answer of turn `turn` (0-based) of one of its cases; a turn past the last gets the
  // last answer.
  FaultAnswer answer(const FaultCase& of, std::uint64_t turn) const;

 private:
  friend class FaultLines::Iterator;
  class Reader;

  // One line: where it stands in the content and what it gives, in 12 bytes, so that the plan
  // of the largest file stays small.
  struct Slot {
    std::uint32_t at = 0;  // where it starts
    std::uint32_t number = 0;
    std::uint32_t size : 20 = 0;
    std::uint32_t key_bits : 5 = 0;
    std::uint32_t term_bits : 3 = 0;

    FaultKey key() const { return static_cast<FaultKey>(key_bits); }
    TermWord term() const { return static_cast<TermWord>(term_bits); }
  };
  static_assert(kMaxFaultFileSize < (1u << 20) && static_cast<unsigned>(FaultKey::unknown) < 32 &&
                static_cast<unsigned>(TermWord::unknown) < 8);

  FaultLine line(std::uint32_t index) const;
  FaultCase case_from(std::uint32_t first, std::size_t index) const;
  std::uint32_t answer_end(std::uint32_t open, std::uint32_t end) const;
  FaultAnswer answer_between(std::uint32_t open, std::uint32_t close) const;

  std::string_view content_;
  std::uint32_t count_ = 0;
  Slot slots_[kMaxLines]{};
};

inline FaultLine FaultLines::Iterator::operator*() const {
  return plan_->line(at_);
}

// True when `word` matches `pattern`: "*" matches any run of characters, the empty one too,
// "?" exactly one character (a UTF-8 sequence, or one byte that is none), and every other
// byte itself.
bool glob_matches(std::string_view pattern, std::string_view word);
// What matching a pattern costs beyond one pass over the word for each of its stretches: the
// bytes of the stretches between two "*" that hold a "?" between other characters, each of
// which is tried at every place of the word that its first byte holds. A file's `when-glob`
// holds at most kMaxGlobSearch of them, so that a run decides in milliseconds whatever its
// words.
std::size_t glob_searched_bytes(std::string_view pattern);
inline constexpr std::size_t kMaxGlobSearch = 256;

// Looks for the texts of a plan's `input-contains` lines in input that streams past in pieces,
// in fixed memory however long the input is: a text that two pieces cut in two is found all
// the same. Each piece is gone over once for each text not yet found, in time that grows with
// the piece and the text, never with their product.
class InputSearch {
 public:
  // Every such line of a usable plan, whose content must outlive the search, each text not yet
  // found.
  void start(const FaultPlan& plan);
  void feed(std::string_view bytes);
  // The input has ended: what was found stays, and the memory that the search went on in is
  // given back.
  void finish() { borders_loan_.give_back(); }
  // Once the case is chosen, what was found is not needed either.
  void forget() { texts_loan_.give_back(); }
  // Whether the text of the plan's `input-contains` line `ordinal` (from 0, in file order, the
  // number of its FaultLine) has come.
  bool found(std::size_t ordinal) const { return texts_[ordinal].matched == texts_[ordinal].size; }
  // The most texts a plan has: a line of that key takes its name and a line feed at least.
  static constexpr std::size_t kMaxTexts = kMaxFaultFileSize / sizeof("input-contains") + 1;

 private:
  static_assert(kMaxFaultFileSize - sizeof("input-contains") < (1u << 16));

  // Each text, where it starts in the content from the first text that is not empty (whose
  // start is first_), and how much of it the input's last bytes match: all of it once it has
  // come, and a text cut by the end of a piece goes on in the next from there. Its borders
  // follow those of the texts before it.
  struct Text {
    std::uint32_t at;
    std::uint16_t size;
    std::uint16_t matched;
  };
  static_assert(scratch::region(scratch::Use::input_texts).size >= kMaxTexts * sizeof(Text));
  // In the scratch buffer of that use.
  Text* texts_ = nullptr;
  scratch::Loan texts_loan_;
  const char* first_ = nullptr;
  std::size_t count_ = 0;
  // For each prefix of each text, the length of the longest that is both a shorter prefix and
  // a suffix of it, in the scratch buffer of that use. The texts lie in one content, so their
  // lengths together fit it.
  std::uint16_t* borders_ = nullptr;
  scratch::Loan borders_loan_;
};

// The first case of a usable plan whose conditions all hold for the words, and for the input
// when `input` is given (without it, no `input-contains` holds); false when none does.
bool choose_fault_case(const FaultPlan& plan, const ArgList& words, const InputSearch* input,
                       FaultCase& chosen);

// What is wrong, as it follows the file's path in the diagnostic:
// ":3: status 256 is out of range (0 to 255)". `system_message` is the system's words for the
// error of a file that could not be read.
void describe_fault_problem(const FaultFileError& error, std::string_view system_message,
                            TextSink& out);

}  // namespace stub_vop
