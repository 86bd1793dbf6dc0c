// Reading a fault file's content into its plan, and what the plan's answers, conditions and
// input texts mean.
#include "handshake/fault.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <initializer_list>

#include "platform/scratch.hpp"
#include "text/base64.hpp"
#include "text/decimal.hpp"
#include "text/render.hpp"
#include "text/utf8.hpp"

namespace stub_vop {
namespace {

FaultKey key_of(std::string_view text) {
  for (const FaultKeyRow& row : kFaultKeys) {
    if (row.name == text) return row.key;
  }
  return FaultKey::unknown;
}

const SignalName* signal_of(std::string_view text) {
  for (const SignalName& name : kSignalNames) {
    if (name.name == text) return &name;
  }
  return nullptr;
}

// Digits only: no sign, no space, no other base. Values past `max` are out of range however
// many digits they have, without overflowing.
FaultProblem read_decimal(std::string_view text, std::uint32_t min, std::uint32_t max,
                          std::uint32_t& value) {
  if (text.empty()) return FaultProblem::not_decimal;
  bool too_large = false;
  std::uint64_t number = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return FaultProblem::not_decimal;
    number = number * 10 + static_cast<unsigned>(c - '0');
    if (number > max) {
      too_large = true;
      number = max;
    }
  }
  if (too_large || number < min) return FaultProblem::out_of_range;
  value = static_cast<std::uint32_t>(number);
  return FaultProblem::none;
}

// `when`'s and `when-glob`'s value: the word's number, then one space and the text, which may be
// empty.
struct WordMatch {
  std::string_view number;
  bool has_text;
  std::string_view text;
};

WordMatch split_word_match(std::string_view value) {
  const std::size_t space = value.find(' ');
  if (space == std::string_view::npos) return {value, false, {}};
  return {{value.data(), space}, true, {value.data() + space + 1, value.size() - space - 1}};
}

TermWord term_word(std::string_view value) {
  const std::size_t space = value.find(' ');
  const std::string_view word(value.data(), space == std::string_view::npos ? value.size() : space);
  const bool bare = space == std::string_view::npos;
  if (word == "ignore" && bare) return TermWord::ignore;
  if (word == "status" && !bare) return TermWord::status;
  if (word == "stdout") return TermWord::stdout_line;
  if (word == "stderr") return TermWord::stderr_line;
  return TermWord::unknown;
}

std::string_view term_text(std::string_view value) {
  const std::size_t space = value.find(' ');
  if (space == std::string_view::npos) return {};
  return {value.data() + space + 1, value.size() - space - 1};
}

// Checks an entry's value against its key's kind; `number` gets the number it gives.
FaultProblem check_value(const FaultEntry& entry, const FaultKeyRow& row, std::uint32_t& number) {
  switch (row.kind) {
    case ValueKind::number:
      return read_decimal(entry.value, row.low, row.high, number);
    case ValueKind::none:
      return entry.has_value ? FaultProblem::value_not_allowed : FaultProblem::none;
    case ValueKind::text:
      // Any text, the empty one included; a bare key is an empty line, so that an editor
      // that strips the space at the end of "stdout " changes nothing.
      return FaultProblem::none;
    case ValueKind::signal_name: {
      // A signal's number is its place among the names.
      const SignalName* name = signal_of(entry.value);
      if (name == nullptr) return FaultProblem::not_a_signal;
      number = static_cast<std::uint32_t>(name - kSignalNames);
      return FaultProblem::none;
    }
    case ValueKind::base64:
      return is_base64(entry.value) ? FaultProblem::none : FaultProblem::not_base64;
    case ValueKind::word_and_text: {
      const WordMatch match = split_word_match(entry.value);
      const FaultProblem problem = read_decimal(match.number, row.low, row.high, number);
      if (problem != FaultProblem::none) return problem;
      if (!match.has_text) return FaultProblem::no_word_text;
      // Every word is text without NUL: a condition on anything else could never hold, and the
      // test that wrote it would pass without its fault ever being used.
      if (match.text.find('\0') != std::string_view::npos || !is_valid_utf8(match.text)) {
        return FaultProblem::never_a_word;
      }
      if (entry.key == FaultKey::when_glob && glob_searched_bytes(match.text) > kMaxGlobSearch) {
        return FaultProblem::glob_too_costly;
      }
      return FaultProblem::none;
    }
    case ValueKind::termination:
      switch (term_word(entry.value)) {
        case TermWord::unknown:
          return FaultProblem::not_a_termination;
        case TermWord::status: {
          const FaultProblem problem =
              read_decimal(term_text(entry.value), row.low, row.high, number);
          return problem == FaultProblem::not_decimal ? FaultProblem::not_a_termination : problem;
        }
        default:
          return FaultProblem::none;
      }
  }
  return FaultProblem::none;
}

}  // namespace

bool FaultEntries::next(FaultEntry& entry) {
  while (!rest_.empty()) {
    const std::size_t end = rest_.find('\n');
    // Cut by hand: substr's range check would pull the library's exception code in.
    std::string_view line(rest_.data(), end == std::string_view::npos ? rest_.size() : end);
    if (end == std::string_view::npos) {
      rest_ = {};
    } else {
      rest_.remove_prefix(end + 1);
    }
    // Files written on Windows end their lines in CR LF; the last line may have lost its LF.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    ++line_;
    if (line.empty() || line.front() == '#') continue;
    const std::size_t space = line.find(' ');
    entry.has_value = space != std::string_view::npos;
    entry.line = line_;
    entry.text = line;
    entry.key_text = {line.data(), entry.has_value ? space : line.size()};
    entry.key = key_of(entry.key_text);
    entry.value = entry.has_value
                      ? std::string_view(line.data() + space + 1, line.size() - space - 1)
                      : std::string_view{};
    return true;
  }
  return false;
}

const FaultKeyRow& fault_key_row(FaultKey key) {
  for (const FaultKeyRow& row : kFaultKeys) {
    if (row.key == key) return row;
  }
  return kFaultKeys[0];  // unreachable for a key the reading gives
}

// The reading of a content into its plan: each line checked against its row and against the
// rules between lines (kFaultRules) as it comes, and kept.
class FaultPlan::Reader {
 public:
  Reader(FaultPlan& plan, bool takes_input) : plan_(plan), takes_input_(takes_input) {}

  // Each entry in file order; false at the first mistake, which the plan's error then holds.
  bool add(const FaultEntry& entry);
  // After the last entry.
  bool finish();

 private:
  // What the rules go by: each key, and each of `on-term`'s values, is a mark of its own, and
  // a rule's side is a set of them.
  static constexpr std::size_t kKeys = static_cast<std::size_t>(FaultKey::unknown);
  static constexpr std::size_t kMarks = kKeys + static_cast<std::size_t>(TermWord::unknown);
  using Marks = std::uint32_t;
  static_assert(kMarks <= 32);
  static constexpr Marks marks_of(FaultKey key, TermForms forms);
  static Marks marks_of(const FaultEntry& entry, TermWord term);

  // Where each mark first stands in an answer or a case: line 0 while it has none.
  struct Seen {
    FaultEntry marks[kMarks]{};

    void note(Marks of, const FaultEntry& entry);
    // The first line of any of the marks, or nullptr.
    const FaultEntry* first(Marks of) const;
  };
  // The answer being read: how many lines of its own it has (its case's conditions are not
  // its), and where its keys stand.
  struct AnswerReading {
    std::size_t lines = 0;
    Seen seen;
  };
  // The case being read: its `case` line (line 0 for the lines before the first), where its
  // lines start among the plan's, how many entries it has, its conditions on the words.
  struct CaseReading {
    FaultEntry start{};
    std::uint32_t first = 0;
    std::size_t entries = 0;
    bool has_condition = false;
    std::uint32_t words = 0;      // its `words`, or 0
    std::uint32_t last_word = 0;  // the highest word its lines ask for
    Seen seen;
  };
  // Where the reading checks a rule: at a line, at a `then`, at a case's end, at a `case` line
  // once the case before it has ended.
  enum class Point { line, then, case_end, case_line };
  // The line a rule is checked at (none at a case's end), as the rules look at it.
  struct Checked {
    const FaultEntry* entry = nullptr;
    Marks marks = 0;
    std::uint32_t number = 0;
  };
  // The line at fault when a rule is broken, and the number the diagnostic gives beside it.
  struct Broken {
    const FaultEntry* at = nullptr;
    std::uint32_t other = 0;
  };

  // Each rule in marks, by its place in kFaultRules: its two sides, and where it is checked at a
  // line, the lines it is about; and the rules checked at each point, as bits of their places.
  struct RuleMarks {
    Marks key = 0;
    Marks other = 0;
    Marks about = 0;
  };
  struct Rules {
    RuleMarks marks[std::size(kFaultRules)];
    std::uint32_t at[4];
  };
  static constexpr bool checked_at(FaultRuleKind kind, Point point);
  static constexpr Rules rules();
  bool check(Point point, const Checked& line);
  bool fail(FaultProblem problem, const FaultEntry& at, std::uint32_t other = 0);
  bool end_case();
  void keep(const FaultEntry& entry, TermWord term, std::uint32_t number);

  FaultPlan& plan_;
  const bool takes_input_;
  AnswerReading answer_;
  CaseReading case_;
  FaultEntry last_then_{};
  bool open_ended_ = false;      // a case so far has no condition: no case after it is ever used
  std::uint32_t inputs_ = 0;     // `input-contains` lines so far
  std::uint32_t last_case_ = 0;  // where the last case that ended starts
};

constexpr FaultPlan::Reader::Marks FaultPlan::Reader::marks_of(FaultKey key, TermForms forms) {
  if (key == FaultKey::unknown) return 0;
  if (forms == kEveryForm) return Marks{1} << static_cast<unsigned>(key);
  return static_cast<Marks>(forms) << kKeys;
}

FaultPlan::Reader::Marks FaultPlan::Reader::marks_of(const FaultEntry& entry, TermWord term) {
  const Marks key = marks_of(entry.key, kEveryForm);
  return term == TermWord::unknown ? key : key | marks_of(entry.key, term_forms(term));
}

void FaultPlan::Reader::Seen::note(Marks of, const FaultEntry& entry) {
  for (; of != 0; of &= of - 1) {
    FaultEntry& mark = marks[std::countr_zero(of)];
    if (mark.line == 0) mark = entry;
  }
}

const FaultEntry* FaultPlan::Reader::Seen::first(Marks of) const {
  const FaultEntry* earliest = nullptr;
  for (; of != 0; of &= of - 1) {
    const FaultEntry& mark = marks[std::countr_zero(of)];
    if (mark.line != 0 && (earliest == nullptr || mark.line < earliest->line)) earliest = &mark;
  }
  return earliest;
}

constexpr bool FaultPlan::Reader::checked_at(FaultRuleKind kind, Point point) {
  switch (kind) {
    case FaultRuleKind::has_lines:
    case FaultRuleKind::answer_after:
      return point == Point::case_end;
    case FaultRuleKind::answer_before:
    case FaultRuleKind::last_answer:
      return point == Point::then;
    case FaultRuleKind::conditions_above:
      return point == Point::case_line;
    case FaultRuleKind::needs:
      // At the answer's end, whichever line ends it.
      return point == Point::then || point == Point::case_end;
    case FaultRuleKind::not_with:
    case FaultRuleKind::one_of:
    case FaultRuleKind::within_words:
    case FaultRuleKind::covers_words:
    case FaultRuleKind::takes_input:
      return point == Point::line;
  }
  return false;
}

constexpr FaultPlan::Reader::Rules FaultPlan::Reader::rules() {
  static_assert(std::size(kFaultRules) <= 32);
  Rules rules{};
  Marks words = 0;  // the lines that take a word's number
  for (const FaultKeyRow& row : kFaultKeys) {
    if (row.kind == ValueKind::word_and_text) words |= marks_of(row.key, kEveryForm);
  }
  for (std::size_t at = 0; at < std::size(kFaultRules); ++at) {
    const FaultRule& rule = kFaultRules[at];
    RuleMarks& marks = rules.marks[at];
    marks.key = marks_of(rule.key, rule.forms);
    marks.other = marks_of(rule.other, rule.other_forms);
    marks.about = rule.kind == FaultRuleKind::within_words ? words : marks.key | marks.other;
    for (const Point point : {Point::line, Point::then, Point::case_end, Point::case_line}) {
      if (checked_at(rule.kind, point)) rules.at[static_cast<std::size_t>(point)] |= 1u << at;
    }
  }
  return rules;
}

bool FaultPlan::Reader::check(Point point, const Checked& line) {
  static constexpr Rules kRules = rules();
  const Seen& seen = answer_.seen;
  // Where a rule is broken.
  auto broken = [&](const FaultRule& rule, const RuleMarks& marks) -> Broken {
    const Marks key = marks.key;
    const Marks other = marks.other;
    switch (rule.kind) {
      case FaultRuleKind::has_lines:
        return {case_.entries == 0 ? &case_.start : nullptr};
      case FaultRuleKind::answer_before:
        return {answer_.lines == 0 ? line.entry : nullptr};
      case FaultRuleKind::answer_after:
        return {last_then_.line != 0 && answer_.lines == 0 ? &last_then_ : nullptr};
      case FaultRuleKind::conditions_above:
        return {open_ended_ ? line.entry : nullptr};
      case FaultRuleKind::not_with: {
        const bool both = ((line.marks & key) != 0 && seen.first(other) != nullptr) ||
                          ((line.marks & other) != 0 && seen.first(key) != nullptr);
        return {both ? line.entry : nullptr};
      }
      case FaultRuleKind::one_of:
        return {(line.marks & key) != 0 && seen.first(key) != nullptr ? line.entry : nullptr};
      case FaultRuleKind::needs:
        return {seen.first(other) == nullptr ? seen.first(key) : nullptr};
      case FaultRuleKind::last_answer:
        return {seen.first(key)};
      case FaultRuleKind::within_words:
        return {case_.words != 0 && line.number > case_.words ? line.entry : nullptr, case_.words};
      case FaultRuleKind::covers_words:
        return {(line.marks & key) != 0 && case_.last_word > line.number ? line.entry : nullptr,
                case_.last_word};
      case FaultRuleKind::takes_input:
        return {(line.marks & key) != 0 && !takes_input_ ? line.entry : nullptr};
    }
    return {};
  };
  // In the table's order; at a line, only the rules about it.
  for (std::uint32_t at = kRules.at[static_cast<std::size_t>(point)]; at != 0; at &= at - 1) {
    const std::size_t place = static_cast<std::size_t>(std::countr_zero(at));
    const RuleMarks& marks = kRules.marks[place];
    if (point == Point::line && (marks.about & line.marks) == 0) continue;
    const Broken found = broken(kFaultRules[place], marks);
    if (found.at != nullptr) return fail(kFaultRules[place].problem, *found.at, found.other);
  }
  return true;
}

bool FaultPlan::Reader::fail(FaultProblem problem, const FaultEntry& at, std::uint32_t other) {
  plan_.error = {problem, at.line, at, 0, other};
  return false;
}

void FaultPlan::Reader::keep(const FaultEntry& entry, TermWord term, std::uint32_t number) {
  // A line has the shortest key at least, and a line feed but for the last: kMaxLines of them
  // fit the largest content.
  Slot& slot = plan_.slots_[plan_.count_++];
  slot.at = static_cast<std::uint32_t>(entry.text.data() - plan_.content_.data());
  slot.size = static_cast<std::uint32_t>(entry.text.size());
  slot.number = number;
  slot.key_bits = static_cast<std::uint32_t>(entry.key);
  slot.term_bits = static_cast<std::uint32_t>(term);
}

bool FaultPlan::Reader::end_case() {
  // No lines before the first `case`: no case at all.
  if (case_.entries == 0 && case_.start.line == 0) return true;
  if (!check(Point::case_end, {})) return false;
  ++plan_.cases;
  last_case_ = case_.first;
  if (!case_.has_condition) open_ended_ = true;
  return true;
}

bool FaultPlan::Reader::add(const FaultEntry& entry) {
  if (entry.key == FaultKey::unknown) return fail(FaultProblem::unknown_key, entry);
  std::uint32_t number = 0;
  const FaultKeyRow& row = fault_key_row(entry.key);
  const FaultProblem problem = check_value(entry, row, number);
  if (problem != FaultProblem::none) return fail(problem, entry);
  const TermWord term = entry.key == FaultKey::on_term ? term_word(entry.value) : TermWord::unknown;
  if (row.role == KeyRole::case_start) {
    if (!end_case() || !check(Point::case_line, {&entry})) return false;
    keep(entry, term, 0);
    case_ = {};
    case_.start = entry;
    case_.first = plan_.count_;
    answer_ = {};
    last_then_ = {};
    return true;
  }
  ++case_.entries;
  const Seen& holder = row.repeats == Repeats::once_per_case ? case_.seen : answer_.seen;
  if (row.repeats != Repeats::allowed && holder.first(marks_of(entry.key, kEveryForm)) != nullptr) {
    return fail(FaultProblem::given_twice, entry);
  }
  const Marks marks = marks_of(entry, term);
  if (!check(Point::line, {&entry, marks, number})) return false;
  answer_.seen.note(marks, entry);
  case_.seen.note(marks, entry);
  if (row.role == KeyRole::condition) {
    case_.has_condition = true;
    if (entry.key == FaultKey::input_contains) {
      plan_.has_input = true;
      number = inputs_++;
    } else {
      plan_.has_when = true;
    }
    if (row.kind == ValueKind::word_and_text) case_.last_word = std::max(case_.last_word, number);
    if (entry.key == FaultKey::words) case_.words = number;
    keep(entry, term, number);
    return true;
  }
  if (entry.key == FaultKey::then) {
    if (!check(Point::then, {&entry})) return false;
    keep(entry, term, 0);
    answer_ = {};
    last_then_ = entry;
    return true;
  }
  ++answer_.lines;
  keep(entry, term, number);
  return true;
}

bool FaultPlan::Reader::finish() {
  // An empty answer after the last `then` is a mistake; an empty file is one answer with
  // every default.
  if (!end_case()) return false;
  if (plan_.cases == 0) plan_.cases = 1;
  const FaultCase last = plan_.case_from(last_case_, plan_.cases - 1);
  plan_.turns = last.turns;
  plan_.once = last.once;
  return true;
}

void FaultPlan::read(std::string_view content, bool takes_input) {
  error = {};
  turns = 0;
  once = false;
  has_when = false;
  has_input = false;
  cases = 0;
  content_ = content;
  count_ = 0;
  if (content.size() > kMaxFaultFileSize) {
    error.problem = FaultProblem::too_large;
    return;
  }
  Reader reader(*this, takes_input);
  FaultEntries entries(content);
  FaultEntry entry;
  while (entries.next(entry)) {
    if (!reader.add(entry)) return;
  }
  (void)reader.finish();
}

namespace {

// The builder of an answer: what each of its lines adds to how it ends and to the turns it
// takes. Every other line is the writer's, or its case's.
class AnswerBuilder {
 public:
  void add(const FaultLine& line) {
    switch (line.key) {
      case FaultKey::status:
        answer_.status = static_cast<int>(line.number);
        status_given_ = true;
        break;
      case FaultKey::times:
        answer_.times = line.number;
        break;
      case FaultKey::reply:
        answer_.reply = true;
        break;
      case FaultKey::hang:
        answer_.hang = true;
        answer_.waits = true;
        break;
      case FaultKey::signal:
        answer_.ends_by_signal = true;
        answer_.signal = kSignalNames[line.number].signal;
        break;
      case FaultKey::delay:
        if (line.number != 0) answer_.waits = true;
        break;
      case FaultKey::once:
        answer_.once = true;
        break;
      case FaultKey::on_term:
        if (line.term == TermWord::ignore) {
          answer_.on_term = FaultAnswer::OnTerm::ignore;
        } else if (line.term == TermWord::status) {
          answer_.on_term = FaultAnswer::OnTerm::end;
          answer_.on_term_status = static_cast<int>(line.number);
        }
        break;
      default:
        break;
    }
  }

  FaultAnswer done() {
    if (answer_.reply && !status_given_) answer_.status = 0;
    return answer_;
  }

 private:
  FaultAnswer answer_;
  bool status_given_ = false;
};

}  // namespace

FaultLine FaultPlan::line(std::uint32_t index) const {
  const Slot& slot = slots_[index];
  FaultLine line{slot.key(), slot.term(), slot.number, {}};
  const FaultKeyRow& row = fault_key_row(slot.key());
  // The key alone, or with the one space and the value after it.
  if (slot.size <= row.name.size()) return line;
  const std::string_view value(content_.data() + slot.at + row.name.size() + 1,
                               slot.size - row.name.size() - 1);
  if (row.kind == ValueKind::word_and_text) {
    line.text = split_word_match(value).text;
  } else if (slot.key() == FaultKey::on_term) {
    line.text = term_text(value);
  } else {
    line.text = value;
  }
  return line;
}

std::uint32_t FaultPlan::answer_end(std::uint32_t open, std::uint32_t end) const {
  while (open < end && slots_[open].key() != FaultKey::then) ++open;
  return open;
}

FaultAnswer FaultPlan::answer_between(std::uint32_t open, std::uint32_t close) const {
  AnswerBuilder builder;
  for (std::uint32_t at = open; at < close; ++at) builder.add(line(at));
  FaultAnswer answer = builder.done();
  answer.lines = {this, open, close};
  if (open < close) {
    const Slot& last = slots_[close - 1];
    answer.body = {content_.data() + slots_[open].at, last.at + last.size - slots_[open].at};
  }
  return answer;
}

FaultCase FaultPlan::case_from(std::uint32_t first, std::size_t index) const {
  std::uint32_t end = first;
  while (end < count_ && slots_[end].key() != FaultKey::case_start) ++end;
  FaultCase of;
  of.index = index;
  of.lines = {this, first, end};
  // From the end of its `case` line, or the content's start, to the next `case` line.
  const std::size_t start = first == 0 ? 0 : slots_[first - 1].at + slots_[first - 1].size;
  const std::size_t stop = end < count_ ? slots_[end].at : content_.size();
  of.body = {content_.data() + start, stop - start};
  of.turns = 0;
  for (std::uint32_t open = first;;) {
    const std::uint32_t close = answer_end(open, end);
    const FaultAnswer answer = answer_between(open, close);
    of.turns += answer.times;
    of.once = answer.once;
    if (close == end) break;
    open = close + 1;
  }
  return of;
}

FaultCase FaultPlan::first_case() const {
  // A first `case` line with nothing before it starts the first case.
  return case_from(count_ != 0 && slots_[0].key() == FaultKey::case_start ? 1 : 0, 0);
}

bool FaultPlan::next_case(FaultCase& current) const {
  if (current.lines.end_ >= count_) return false;
  current = case_from(current.lines.end_ + 1, current.index + 1);
  return true;
}

FaultAnswer FaultPlan::answer(const FaultCase& of, std::uint64_t turn) const {
  std::uint64_t first_turn = 0;  // the first turn of the answer being looked at
  for (std::uint32_t open = of.lines.first_;;) {
    const std::uint32_t close = answer_end(open, of.lines.end_);
    FaultAnswer answer = answer_between(open, close);
    // A turn past the last answer's gets the last answer.
    if (turn < first_turn + answer.times || close == of.lines.end_) {
      // Within the answer, the turn itself, or its last turn when the turn is past it.
      answer.number = first_turn +
                      (turn < first_turn + answer.times ? turn - first_turn : answer.times - 1) + 1;
      return answer;
    }
    first_turn += answer.times;
    open = close + 1;
  }
}

namespace {

constexpr std::size_t kNowhere = std::string_view::npos;

// `count` bytes of `text` from `at` (all that are left, by default), both within it. Cut by
// hand, as above.
std::string_view part(std::string_view text, std::size_t at, std::size_t count = kNowhere) {
  return {text.data() + at, std::min(count, text.size() - at)};
}

// A pattern that is text (a file's always is) keeps the word's characters whole: each "?" takes
// one, and each of the pattern's own characters, matched byte for byte, takes one, so a place
// reached from a character's start is one too. Every stretch between two "*" below is matched
// there.

// The length of the word's character at `at`, an ASCII one without a call.
std::size_t character_at(std::string_view word, std::size_t at) {
  return static_cast<unsigned char>(word[at]) < 0x80 ? 1 : decode_utf8(part(word, at)).length;
}

// Where `stretch` (literal bytes and "?", no "*") matched at `at` ends; kNowhere where it does
// not match there.
std::size_t match_stretch(std::string_view stretch, std::string_view word, std::size_t at) {
  for (const char c : stretch) {
    if (at == word.size()) return kNowhere;
    if (c == '?') {
      at += character_at(word, at);
    } else if (word[at] == c) {
      ++at;
    } else {
      return kNowhere;
    }
  }
  return at;
}

// The characters that `stretch` takes wherever it matches.
std::size_t stretch_length(std::string_view stretch) {
  std::size_t characters = 0;
  for (std::size_t at = 0; at < stretch.size(); ++characters) {
    at += stretch[at] == '?' ? 1 : decode_utf8(part(stretch, at)).length;
  }
  return characters;
}

// The place `count` characters on from `at`; kNowhere past the word's end.
std::size_t skip_characters(std::string_view word, std::size_t at, std::size_t count) {
  for (; count != 0; --count) {
    if (at == word.size()) return kNowhere;
    at += character_at(word, at);
  }
  return at;
}

void find_borders(std::string_view text, std::uint16_t* borders);

// Goes on over `bytes` from `at` with a search for `text`, not empty, of which `matched` bytes
// were matched before: one pass over them, going back in the text by its borders and never in
// the bytes, so a text that almost matches everywhere costs no more than one that never does.
// Returns where the first match ends, or kNowhere with `matched` as the bytes leave it. With
// `whole`, nothing comes after the bytes, so a place too near their end to hold the text ends
// the search.
template <bool whole>
std::size_t continue_match(std::string_view bytes, std::string_view text,
                           const std::uint16_t* borders, std::size_t at, std::size_t& matched) {
  while (at < bytes.size()) {
    if (matched == 0) {
      // Nothing under way: on to the next place where the text could start.
      if (whole && bytes.size() - at < text.size()) return kNowhere;
      const void* first = std::memchr(bytes.data() + at, text[0], bytes.size() - at);
      if (first == nullptr) return kNowhere;
      at = static_cast<std::size_t>(static_cast<const char*>(first) - bytes.data());
    }
    const char byte = bytes[at++];
    while (matched != 0 && text[matched] != byte) matched = borders[matched - 1];
    if (text[matched] == byte) ++matched;
    if (matched == text.size()) return at;
  }
  return kNowhere;
}

// Where the first place from `at` that `text`, not empty, comes in `bytes` ends, or kNowhere.
std::size_t first_match_end(std::string_view bytes, std::string_view text,
                            const std::uint16_t* borders, std::size_t at = 0) {
  std::size_t matched = 0;
  return continue_match<true>(bytes, text, borders, at, matched);
}

// The borders of a stretch of literal bytes that is searched for (see find_borders) are found
// in the scratch buffer of that use: a stretch may be as long as a file.
static_assert(scratch::region(scratch::Use::pattern_borders).size >=
              kMaxFaultFileSize * sizeof(std::uint16_t));

// The first place from `at` where `core` (a stretch that begins and ends with a literal byte)
// matches, and where that match ends; kNowhere when none does. A core of literal bytes alone is
// found in one pass over the word, going back in it by its borders; one with a "?" inside is
// tried at each place that its first byte holds, which costs the core's length at most, a cost
// that a file's patterns keep small (kMaxGlobSearch). Its first byte, a character's first, is
// never inside a character of the word: the place found is one that a "*" could stop at.
struct Found {
  std::size_t start;
  std::size_t end;
};
Found find_core(std::string_view core, std::string_view word, std::size_t at) {
  if (core.find('?') == std::string_view::npos && core.size() <= kMaxFaultFileSize) {
    const scratch::Lease borders(scratch::Use::pattern_borders);
    find_borders(core, borders.as<std::uint16_t>());
    const std::size_t end = first_match_end(word, core, borders.as<std::uint16_t>(), at);
    if (end == kNowhere) return {kNowhere, kNowhere};
    return {end - core.size(), end};
  }
  while (at < word.size()) {
    const void* first = std::memchr(word.data() + at, core[0], word.size() - at);
    if (first == nullptr) break;
    at = static_cast<std::size_t>(static_cast<const char*>(first) - word.data());
    if (const std::size_t end = match_stretch(core, word, at); end != kNowhere) return {at, end};
    ++at;
  }
  return {kNowhere, kNowhere};
}

// The stretch's "?"s before its first literal byte and after its last, and the core between.
struct Trimmed {
  std::size_t before = 0;
  std::string_view core;
  std::size_t after = 0;
};

Trimmed trim(std::string_view stretch) {
  const std::size_t first = stretch.find_first_not_of('?');
  if (first == std::string_view::npos) return {stretch.size(), {}, 0};
  const std::size_t last = stretch.find_last_not_of('?');
  return {first, part(stretch, first, last + 1 - first), stretch.size() - 1 - last};
}

}  // namespace

bool glob_matches(std::string_view pattern, std::string_view word) {
  // Without a "*" the pattern takes the word whole, in one pass.
  const std::size_t first_star = pattern.find('*');
  if (first_star == std::string_view::npos) return match_stretch(pattern, word, 0) == word.size();
  // The stretch before the first "*" at the word's start, the one after the last at its end
  // (where it takes as many characters as it has), and each one between at its first place
  // after the one before: a place further on would only leave less of the word to the rest.
  // A "?" at either end of a stretch between two "*" goes with its "*" (a "*" and a "?" take
  // at least one character in either order), so that only the literal core is searched for.
  // Each step goes forward in the word only: a pattern costs one pass over the word for each
  // of its stretches of literal bytes, whatever its "*"s.
  std::size_t at = match_stretch(part(pattern, 0, first_star), word, 0);
  if (at == kNowhere) return false;
  const std::size_t last_star = pattern.rfind('*');
  const std::string_view last = part(pattern, last_star + 1);
  const std::size_t characters = stretch_length(last);
  std::size_t left = 0;  // the word's characters from `at` on
  for (std::size_t place = at; place < word.size(); ++left) {
    place += character_at(word, place);
  }
  if (left < characters) return false;
  const std::size_t last_at = skip_characters(word, at, left - characters);
  if (match_stretch(last, word, last_at) != word.size()) return false;
  std::string_view middle = first_star == last_star
                                ? std::string_view{}
                                : part(pattern, first_star + 1, last_star - first_star - 1);
  while (!middle.empty()) {
    const std::size_t star = std::min(middle.find('*'), middle.size());
    const Trimmed stretch = trim(part(middle, 0, star));
    middle.remove_prefix(std::min(star + 1, middle.size()));
    at = skip_characters(word, at, stretch.before);
    if (at == kNowhere) return false;
    if (!stretch.core.empty()) {
      const auto [found, end] = find_core(stretch.core, word, at);
      if (found == kNowhere) return false;
      at = end;
    }
    at = skip_characters(word, at, stretch.after);
    if (at == kNowhere || at > last_at) return false;
  }
  return at <= last_at;
}

std::size_t glob_searched_bytes(std::string_view pattern) {
  std::size_t bytes = 0;
  const std::size_t first_star = pattern.find('*');
  const std::size_t last_star = pattern.rfind('*');
  if (first_star == last_star) return 0;
  std::string_view middle = part(pattern, first_star + 1, last_star - first_star - 1);
  while (!middle.empty()) {
    const std::size_t star = std::min(middle.find('*'), middle.size());
    const std::string_view core = trim(part(middle, 0, star)).core;
    if (core.find('?') != std::string_view::npos) bytes += core.size();
    middle.remove_prefix(std::min(star + 1, middle.size()));
  }
  return bytes;
}

namespace {

// For each prefix of `text`, the length of its longest proper prefix that is also its suffix:
// where a match that failed after that prefix can go on from.
void find_borders(std::string_view text, std::uint16_t* borders) {
  if (text.empty()) return;
  borders[0] = 0;
  std::uint16_t border = 0;
  for (std::size_t i = 1; i < text.size(); ++i) {
    while (border != 0 && text[border] != text[i]) border = borders[border - 1];
    if (text[border] == text[i]) ++border;
    borders[i] = border;
  }
}

}  // namespace

static_assert(scratch::region(scratch::Use::input_borders).size >=
              kMaxFaultFileSize * sizeof(std::uint16_t));

void InputSearch::start(const FaultPlan& plan) {
  borders_ = reinterpret_cast<std::uint16_t*>(borders_loan_.take(scratch::Use::input_borders));
  texts_ = reinterpret_cast<Text*>(texts_loan_.take(scratch::Use::input_texts));
  count_ = 0;
  first_ = nullptr;
  std::size_t border_at = 0;
  for (const FaultLine line : plan.lines()) {
    if (line.key != FaultKey::input_contains) continue;
    find_borders(line.text, borders_ + border_at);
    border_at += line.text.size();
    // The empty text is in every input, the empty one too: matched whole from the start.
    Text& text = texts_[count_++];
    text = {0, static_cast<std::uint16_t>(line.text.size()), 0};
    if (line.text.empty()) continue;
    if (first_ == nullptr) first_ = line.text.data();
    text.at = static_cast<std::uint32_t>(line.text.data() - first_);
  }
}

void InputSearch::feed(std::string_view bytes) {
  std::size_t border_at = 0;
  for (std::size_t i = 0; i < count_; ++i) {
    Text& text = texts_[i];
    const std::uint16_t* const borders = borders_ + border_at;
    border_at += text.size;
    if (text.matched == text.size) continue;
    std::size_t matched = text.matched;
    (void)continue_match<false>(bytes, {first_ + text.at, text.size}, borders, 0, matched);
    text.matched = static_cast<std::uint16_t>(matched);
  }
}

namespace {

// Whether a line of a case holds for the run: what each condition asks. A line that is no
// condition holds.
bool condition_holds(const FaultLine& line, const ArgList& words, const InputSearch* input) {
  switch (line.key) {
    case FaultKey::when:
      return line.number <= words.size() && words[line.number - 1] == line.text;
    case FaultKey::when_glob:
      return line.number <= words.size() && glob_matches(line.text, words[line.number - 1]);
    case FaultKey::words:
      return words.size() == line.number;
    case FaultKey::input_contains:
      return input != nullptr && input->found(line.number);
    default:
      return true;
  }
}

}  // namespace

bool choose_fault_case(const FaultPlan& plan, const ArgList& words, const InputSearch* input,
                       FaultCase& chosen) {
  FaultCase candidate = plan.first_case();
  do {
    bool holds = true;
    for (const FaultLine line : candidate.lines) {
      holds = holds && condition_holds(line, words, input);
    }
    if (holds) {
      chosen = candidate;
      return true;
    }
  } while (plan.next_case(candidate));
  return false;
}

namespace {

void add_number(std::uint64_t value, TextSink& out) {
  char digits[24];
  out.add({digits, format_decimal(value, digits)});
}

// "0 to 255"
void add_range(const FaultKeyRow& row, TextSink& out) {
  add_number(row.low, out);
  out.add(" to ");
  add_number(row.high, out);
}

// "status, stdout, ... and when"; the signals the same way.
template <typename Row, std::size_t kCount>
void add_names(const Row (&rows)[kCount], TextSink& out) {
  for (std::size_t i = 0; i < kCount; ++i) {
    if (i != 0) out.add(i + 1 == kCount ? " and " : ", ");
    out.add(rows[i].name);
  }
}

}  // namespace

void describe_fault_problem(const FaultFileError& error, std::string_view system_message,
                            TextSink& out) {
  const FaultEntry& entry = error.entry;
  const bool word_match =
      entry.key != FaultKey::unknown && fault_key_row(entry.key).kind == ValueKind::word_and_text;
  if (error.line != 0) {
    out.add(":");
    add_number(error.line, out);
  }
  out.add(": ");
  switch (error.problem) {
    case FaultProblem::unreadable:
      out.add("cannot be read: ");
      out.add(system_message);
      break;
    case FaultProblem::too_large:
      out.add("larger than ");
      add_number(kMaxFaultFileSize / 1024, out);
      out.add(" KiB");
      break;
    case FaultProblem::unknown_key:
      out.add("unknown key ");
      render_word(entry.key_text, out);
      out.add(" (the keys are ");
      add_names(kFaultKeys, out);
      out.add(")");
      break;
    case FaultProblem::not_decimal:
    case FaultProblem::no_word_text:
      out.add(entry.key_text);
      out.add(word_match ? " takes a word's number from " : " takes a decimal number from ");
      add_range(fault_key_row(entry.key), out);
      if (word_match) out.add(", one space and a text");
      if (entry.has_value) {
        out.add(", not ");
        render_word(entry.value, out);
      }
      break;
    case FaultProblem::out_of_range:
      out.add(entry.key_text);
      out.add(" ");
      out.add(word_match ? split_word_match(entry.value).number : entry.value);
      out.add(" is out of range (");
      add_range(fault_key_row(entry.key), out);
      out.add(")");
      break;
    case FaultProblem::value_not_allowed:
      out.add(entry.key_text);
      out.add(" takes no value, found ");
      render_word(entry.value, out);
      break;
    case FaultProblem::not_a_signal:
      out.add("signal takes one of ");
      add_names(kSignalNames, out);
      if (entry.has_value) {
        out.add(", not ");
        render_word(entry.value, out);
      }
      break;
    case FaultProblem::empty_before:
      out.add("then with no answer before it");
      break;
    case FaultProblem::empty_after:
      out.add("then with no answer after it");
      break;
    case FaultProblem::once_not_last:
      out.add("once in an answer other than the last");
      break;
    case FaultProblem::hang_and_signal:
      out.add("hang and signal in one answer: a run either hangs or ends by a signal");
      break;
    case FaultProblem::given_twice:
      out.add(entry.key_text);
      out.add(fault_key_row(entry.key).repeats == Repeats::once_per_case
                  ? " given twice in one case"
                  : " given twice in one answer");
      break;
    case FaultProblem::never_a_word:
      out.add(entry.key_text);
      out.add(" ");
      out.add(split_word_match(entry.value).number);
      out.add(" takes a text that a word can be (UTF-8 without NUL), not ");
      render_word(split_word_match(entry.value).text, out);
      break;
    case FaultProblem::not_base64:
      out.add(entry.key_text);
      out.add(" takes bytes in base64 (A-Z, a-z, 0-9, + and /, padded with =), not ");
      render_word(entry.value, out);
      break;
    case FaultProblem::empty_case:
      out.add("case with nothing in it");
      break;
    case FaultProblem::never_reached:
      out.add("case that no run reaches: a case above it has no condition");
      break;
    case FaultProblem::past_words:
      out.add(entry.key_text);
      out.add(" ");
      out.add(split_word_match(entry.value).number);
      out.add(" can never hold: its case has words ");
      add_number(error.other, out);
      break;
    case FaultProblem::words_too_few:
      out.add("words ");
      out.add(entry.value);
      out.add(" can never hold: its case asks for word ");
      add_number(error.other, out);
      break;
    case FaultProblem::input_not_taken:
      out.add("input-contains is for send only, the one command that takes input");
      break;
    case FaultProblem::not_a_termination:
      out.add("on-term takes ignore, status N (N from ");
      add_range(fault_key_row(FaultKey::on_term), out);
      out.add("), stdout TEXT or stderr TEXT");
      if (entry.has_value) {
        out.add(", not ");
        render_word(entry.value, out);
      }
      break;
    case FaultProblem::termination_twice:
      out.add("on-term ");
      out.add(entry.value);
      out.add(": a second on-term ignore or status in one answer");
      break;
    case FaultProblem::lines_without_status:
      out.add("on-term ");
      out.add(term_word(entry.value) == TermWord::stdout_line ? "stdout" : "stderr");
      out.add(
          " without on-term status in its answer: only an answer that ends with a status "
          "on a termination request writes lines then");
      break;
    case FaultProblem::glob_too_costly: {
      const WordMatch match = split_word_match(entry.value);
      out.add("when-glob ");
      out.add(match.number);
      out.add(" has ");
      add_number(glob_searched_bytes(match.text), out);
      out.add(" bytes in stretches between two * with a ? inside, more than ");
      add_number(kMaxGlobSearch, out);
      out.add(
          ": each is tried at every place of the word (a * in place of such a ? costs "
          "nothing)");
      break;
    }
    case FaultProblem::none:
      // A usable file has nothing to describe.
      break;
  }
}

}  // namespace stub_vop
