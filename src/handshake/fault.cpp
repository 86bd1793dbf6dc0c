// Reading a fault file's content.
#include "handshake/fault.hpp"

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

// `when`'s value: the word's number, then one space and the text, which may be empty.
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

}  // namespace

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

namespace {

// Checks an entry's value against its key's kind; `number` gets a number's value.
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
    case ValueKind::signal_name:
      return signal_of(entry.value) != nullptr ? FaultProblem::none : FaultProblem::not_a_signal;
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

std::uint32_t entry_number(const FaultEntry& entry) {
  std::uint32_t number = 0;
  (void)check_value(entry, fault_key_row(entry.key), number);
  return number;
}

const FaultKeyRow& fault_key_row(FaultKey key) {
  for (const FaultKeyRow& row : kFaultKeys) {
    if (row.key == key) return row;
  }
  return kFaultKeys[0];  // unreachable for a key the reading gives
}

FaultPlan parse_fault(std::string_view content) {
  FaultPlan plan;
  if (content.size() > kMaxFaultFileSize) {
    plan.error.problem = FaultProblem::too_large;
    return plan;
  }
  // The answer being read: how many of its lines there are (`when` lines are the file's, not
  // an answer's), and where its keys that exclude one another stand.
  struct Reading {
    std::size_t lines = 0;
    std::uint32_t times = 1;
    // Where each key stands that the answer may hold only once; line 0 while it has none.
    FaultEntry seen[static_cast<std::size_t>(FaultKey::unknown)]{};

    FaultEntry& at(FaultKey key) { return seen[static_cast<std::size_t>(key)]; }
    // Its `on-term ignore` or `on-term status`, and its first `on-term` line.
    FaultEntry term_end{};
    bool term_status = false;
    FaultEntry term_line{};
  } answer;
  // Lines for a termination are written only by an answer that ends on one with a status.
  auto lines_unused = [&] { return answer.term_line.line != 0 && !answer.term_status; };
  FaultEntry last_then{};
  plan.turns = 0;
  auto fail = [&](FaultProblem problem, const FaultEntry& at) {
    plan.error = {problem, at.line, at};
    return plan;
  };
  FaultEntries entries(content);
  FaultEntry entry;
  while (entries.next(entry)) {
    if (entry.key == FaultKey::unknown) return fail(FaultProblem::unknown_key, entry);
    std::uint32_t number = 0;
    const FaultKeyRow& row = fault_key_row(entry.key);
    const FaultProblem problem = check_value(entry, row, number);
    if (problem != FaultProblem::none) return fail(problem, entry);
    if (row.repeats == Repeats::never) {
      if (answer.at(entry.key).line != 0) return fail(FaultProblem::given_twice, entry);
      answer.at(entry.key) = entry;
    }
    switch (entry.key) {
      case FaultKey::when:
        plan.has_when = true;
        continue;
      case FaultKey::then:
        if (answer.lines == 0) return fail(FaultProblem::empty_before, entry);
        if (lines_unused()) return fail(FaultProblem::lines_without_status, answer.term_line);
        if (answer.at(FaultKey::once).line != 0) {
          return fail(FaultProblem::once_not_last, answer.at(FaultKey::once));
        }
        plan.turns += answer.times;
        answer = {};
        last_then = entry;
        continue;
      case FaultKey::times:
        answer.times = number;
        break;
      case FaultKey::hang:
        if (answer.at(FaultKey::signal).line != 0) {
          return fail(FaultProblem::hang_and_signal, entry);
        }
        break;
      case FaultKey::signal:
        if (answer.at(FaultKey::hang).line != 0) return fail(FaultProblem::hang_and_signal, entry);
        break;
      case FaultKey::on_term: {
        const TermWord word = term_word(entry.value);
        if (word == TermWord::ignore || word == TermWord::status) {
          if (answer.term_end.line != 0) return fail(FaultProblem::termination_twice, entry);
          answer.term_end = entry;
          answer.term_status = word == TermWord::status;
        } else if (answer.term_line.line == 0) {
          answer.term_line = entry;
        }
        break;
      }
      default:
        break;
    }
    ++answer.lines;
  }
  // An empty file is one answer with every default; an empty answer after the last `then` is
  // a mistake.
  if (last_then.line != 0 && answer.lines == 0) {
    return fail(FaultProblem::empty_after, last_then);
  }
  if (lines_unused()) return fail(FaultProblem::lines_without_status, answer.term_line);
  plan.turns += answer.times;
  plan.once = answer.at(FaultKey::once).line != 0;
  return plan;
}

bool fault_applies(std::string_view content, const ArgList& words) {
  FaultEntries entries(content);
  FaultEntry entry;
  while (entries.next(entry)) {
    if (entry.key != FaultKey::when) continue;
    const std::uint32_t number = entry_number(entry);
    if (number > words.size() || words[number - 1] != split_word_match(entry.value).text) {
      return false;
    }
  }
  return true;
}

FaultAnswer fault_answer(std::string_view content, std::uint64_t turn) {
  FaultAnswer answer;
  std::uint64_t first_turn = 0;  // the first turn of the answer being read
  std::uint32_t times = 1;
  const char* body_start = nullptr;
  const char* body_end = nullptr;
  bool status_given = false;
  FaultEntries entries(content);
  FaultEntry entry;
  auto begin_next = [&] {
    first_turn += times;
    times = 1;
    answer = {};
    status_given = false;
    body_start = body_end = nullptr;
  };
  while (entries.next(entry)) {
    if (entry.key == FaultKey::then) {
      // A turn past the last answer's reaches the end of the file in the last answer.
      if (turn < first_turn + times) break;
      begin_next();
      continue;
    }
    if (body_start == nullptr) body_start = entry.text.data();
    body_end = entry.text.data() + entry.text.size();
    const std::uint32_t number = entry_number(entry);
    switch (entry.key) {
      case FaultKey::status:
        answer.status = static_cast<int>(number);
        status_given = true;
        break;
      case FaultKey::times:
        times = number;
        break;
      case FaultKey::reply:
        answer.reply = true;
        break;
      case FaultKey::hang:
        answer.hang = true;
        answer.waits = true;
        break;
      case FaultKey::signal:
        answer.ends_by_signal = true;
        answer.signal = signal_of(entry.value)->signal;
        break;
      case FaultKey::delay:
        if (number != 0) answer.waits = true;
        break;
      case FaultKey::on_term:
        if (term_word(entry.value) == TermWord::ignore) {
          answer.on_term = FaultAnswer::OnTerm::ignore;
        } else if (term_word(entry.value) == TermWord::status) {
          answer.on_term = FaultAnswer::OnTerm::end;
          answer.on_term_status = static_cast<int>(number);
        }
        break;
      default:
        break;
    }
  }
  if (answer.reply && !status_given) answer.status = 0;
  // Within the answer, the turn itself, or its last turn when the turn is past it.
  answer.number = first_turn + (turn < first_turn + times ? turn - first_turn : times - 1) + 1;
  if (body_start != nullptr) {
    answer.body = {body_start, static_cast<std::size_t>(body_end - body_start)};
  }
  return answer;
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
      out.add(entry.key == FaultKey::when ? " takes a word's number from "
                                          : " takes a decimal number from ");
      add_range(fault_key_row(entry.key), out);
      if (entry.key == FaultKey::when) out.add(", one space and a text");
      if (entry.has_value) {
        out.add(", not ");
        render_word(entry.value, out);
      }
      break;
    case FaultProblem::out_of_range:
      out.add(entry.key_text);
      out.add(" ");
      out.add(entry.key == FaultKey::when ? split_word_match(entry.value).number : entry.value);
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
      out.add(" given twice in one answer");
      break;
    case FaultProblem::never_a_word:
      out.add("when ");
      out.add(split_word_match(entry.value).number);
      out.add(" takes a text that a word can be (UTF-8 without NUL), not ");
      render_word(split_word_match(entry.value).text, out);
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
    case FaultProblem::none:
      // A usable file has nothing to describe.
      break;
  }
}

}  // namespace stub_vop
