// Reading a fault file's content.
#include "handshake/fault.hpp"

#include <algorithm>
#include <cstring>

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

FaultPlan parse_fault(std::string_view content, bool takes_input) {
  FaultPlan plan;
  if (content.size() > kMaxFaultFileSize) {
    plan.error.problem = FaultProblem::too_large;
    return plan;
  }
  // The answer being read: how many of its lines there are (conditions are the case's, not an
  // answer's), and where its keys that exclude one another stand.
  struct Reading {
    std::size_t lines = 0;
    std::uint32_t times = 1;
    // Where each key stands that the answer (or the case) may hold only once; line 0 while it
    // has none.
    FaultEntry seen[static_cast<std::size_t>(FaultKey::unknown)]{};

    FaultEntry& at(FaultKey key) { return seen[static_cast<std::size_t>(key)]; }
    // Its `on-term ignore` or `on-term status`, and its first `on-term` line.
    FaultEntry term_end{};
    bool term_status = false;
    FaultEntry term_line{};
  } answer;
  // The case being read: its `case` line (line 0 for the lines before the first), how many
  // entries it has, its conditions on the words.
  struct CaseReading {
    FaultEntry start{};
    std::size_t entries = 0;
    bool has_condition = false;
    std::uint32_t words = 0;      // its `words`, or 0
    std::uint32_t last_word = 0;  // the highest word a `when` or `when-glob` asks for
    Reading once;                 // its keys that stand once in a case
  } reading;
  // Lines for a termination are written only by an answer that ends on one with a status.
  auto lines_unused = [&] { return answer.term_line.line != 0 && !answer.term_status; };
  FaultEntry last_then{};
  bool open_ended = false;  // a case so far has no condition: no case after it is ever used
  plan.turns = 0;
  plan.cases = 0;
  auto fail = [&](FaultProblem problem, const FaultEntry& at, std::uint32_t other = 0) {
    plan.error = {problem, at.line, at, 0, other};
    return plan;
  };
  std::uint64_t case_turns = 0;  // the turns of the case's answers before the one being read
  // The end of a case: its last answer must have lines, and the case something. The plan
  // keeps the turns of the case.
  auto end_case = [&]() -> bool {
    if (reading.entries == 0) {
      if (reading.start.line == 0) return true;  // no lines before the first `case`
      fail(FaultProblem::empty_case, reading.start);
      return false;
    }
    if (last_then.line != 0 && answer.lines == 0) {
      fail(FaultProblem::empty_after, last_then);
      return false;
    }
    if (lines_unused()) {
      fail(FaultProblem::lines_without_status, answer.term_line);
      return false;
    }
    plan.turns = case_turns + answer.times;
    plan.once = answer.at(FaultKey::once).line != 0;
    ++plan.cases;
    if (!reading.has_condition) open_ended = true;
    return true;
  };
  FaultEntries entries(content);
  FaultEntry entry;
  while (entries.next(entry)) {
    if (entry.key == FaultKey::unknown) return fail(FaultProblem::unknown_key, entry);
    std::uint32_t number = 0;
    const FaultKeyRow& row = fault_key_row(entry.key);
    const FaultProblem problem = check_value(entry, row, number);
    if (problem != FaultProblem::none) return fail(problem, entry);
    if (row.role == KeyRole::case_start) {
      if (!end_case()) return plan;
      if (open_ended) return fail(FaultProblem::never_reached, entry);
      reading = {};
      reading.start = entry;
      answer = {};
      last_then = {};
      case_turns = 0;
      continue;
    }
    ++reading.entries;
    Reading& holder = row.repeats == Repeats::once_per_case ? reading.once : answer;
    if (row.repeats != Repeats::allowed) {
      if (holder.at(entry.key).line != 0) return fail(FaultProblem::given_twice, entry);
      holder.at(entry.key) = entry;
    }
    if (row.role == KeyRole::condition) {
      reading.has_condition = true;
      plan.has_when = plan.has_when || entry.key != FaultKey::input_contains;
      switch (entry.key) {
        case FaultKey::when:
        case FaultKey::when_glob:
          if (reading.words != 0 && number > reading.words) {
            return fail(FaultProblem::past_words, entry, reading.words);
          }
          reading.last_word = std::max(reading.last_word, number);
          break;
        case FaultKey::words:
          if (reading.last_word > number) {
            return fail(FaultProblem::words_too_few, entry, reading.last_word);
          }
          reading.words = number;
          break;
        case FaultKey::input_contains:
          if (!takes_input) return fail(FaultProblem::input_not_taken, entry);
          plan.has_input = true;
          break;
        default:
          break;
      }
      continue;
    }
    switch (entry.key) {
      case FaultKey::then:
        if (answer.lines == 0) return fail(FaultProblem::empty_before, entry);
        if (lines_unused()) return fail(FaultProblem::lines_without_status, answer.term_line);
        if (answer.at(FaultKey::once).line != 0) {
          return fail(FaultProblem::once_not_last, answer.at(FaultKey::once));
        }
        case_turns += answer.times;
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
  if (!end_case()) return plan;
  if (plan.cases == 0) {
    plan.cases = 1;
    plan.turns = 1;
  }
  return plan;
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

void find_borders(std::string_view text, std::uint32_t* borders);

// The borders of a stretch of literal bytes that is searched for (see find_borders).
// Static: a stretch may be as long as a file.
std::uint32_t stretch_borders[kMaxFaultFileSize];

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
    find_borders(core, stretch_borders);
    std::size_t matched = 0;
    for (; at < word.size(); ++at) {
      while (matched != 0 && core[matched] != word[at]) matched = stretch_borders[matched - 1];
      if (core[matched] == word[at]) ++matched;
      if (matched == core.size()) return {at + 1 - core.size(), at + 1};
    }
    return {kNowhere, kNowhere};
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
void find_borders(std::string_view text, std::uint32_t* borders) {
  if (text.empty()) return;
  borders[0] = 0;
  std::uint32_t border = 0;
  for (std::size_t i = 1; i < text.size(); ++i) {
    while (border != 0 && text[border] != text[i]) border = borders[border - 1];
    if (text[border] == text[i]) ++border;
    borders[i] = border;
  }
}

// Whether `text`, not empty, comes in `bytes`: one pass over them, going back in the text by its
// borders and never in the bytes, so a text that almost matches everywhere costs no more than
// one that never does.
bool contains(std::string_view bytes, std::string_view text, const std::uint32_t* borders) {
  std::size_t matched = 0;
  std::size_t at = 0;
  while (at < bytes.size()) {
    if (matched == 0) {
      // Nothing under way: on to the next place where the text could start.
      if (bytes.size() - at < text.size()) return false;
      const void* first = std::memchr(bytes.data() + at, text[0], bytes.size() - at);
      if (first == nullptr) return false;
      at = static_cast<std::size_t>(static_cast<const char*>(first) - bytes.data());
    }
    const char byte = bytes[at++];
    while (matched != 0 && text[matched] != byte) matched = borders[matched - 1];
    if (text[matched] == byte) ++matched;
    if (matched == text.size()) return true;
  }
  return false;
}

}  // namespace

void InputSearch::start(std::string_view content) {
  count_ = 0;
  longest_ = 0;
  tail_size_ = 0;
  std::size_t border_at = 0;
  FaultEntries entries(content);
  FaultEntry entry;
  while (entries.next(entry)) {
    if (entry.key != FaultKey::input_contains) continue;
    texts_[count_] = entry.value;
    border_at_[count_] = border_at;
    find_borders(entry.value, borders_ + border_at);
    border_at += entry.value.size();
    // The empty text is in every input, the empty one too.
    found_[count_] = entry.value.empty();
    longest_ = std::max(longest_, entry.value.size());
    ++count_;
  }
}

void InputSearch::feed(std::string_view bytes) {
  if (longest_ == 0 || bytes.empty()) return;
  // A text cut by the piece's start lies in the tail and the piece's first bytes together.
  const std::size_t reach = std::min(bytes.size(), longest_ - 1);
  if (tail_size_ != 0) std::memcpy(joint_, tail_, tail_size_);
  if (reach != 0) std::memcpy(joint_ + tail_size_, bytes.data(), reach);
  const std::string_view joint(joint_, tail_size_ + reach);
  for (std::size_t i = 0; i < count_; ++i) {
    if (found_[i]) continue;
    const std::uint32_t* borders = borders_ + border_at_[i];
    found_[i] = contains(joint, texts_[i], borders) || contains(bytes, texts_[i], borders);
  }
  // The new tail: the last bytes of the tail and the piece together.
  const std::size_t keep = longest_ - 1;
  if (bytes.size() >= keep) {
    if (keep != 0) std::memcpy(tail_, bytes.data() + bytes.size() - keep, keep);
    tail_size_ = keep;
    return;
  }
  const std::size_t from_tail = std::min(tail_size_, keep - bytes.size());
  std::memmove(tail_, tail_ + tail_size_ - from_tail, from_tail);
  std::memcpy(tail_ + from_tail, bytes.data(), bytes.size());
  tail_size_ = from_tail + bytes.size();
}

bool choose_fault_case(std::string_view content, const ArgList& words, const InputSearch* input,
                       FaultCase& chosen) {
  chosen = {0, {}};
  bool holds = true;
  bool any = false;  // the case has entries: the lines before a first `case` may have none
  const char* body = content.data();
  std::size_t ordinal = 0;  // of the next `input-contains` line in the file
  FaultEntries entries(content);
  FaultEntry entry;
  while (entries.next(entry)) {
    if (entry.key == FaultKey::case_start) {
      if (any && holds) {
        chosen.body = {body, static_cast<std::size_t>(entry.text.data() - body)};
        return true;
      }
      if (any) ++chosen.index;
      holds = true;
      any = false;
      body = entry.text.data() + entry.text.size();
      continue;
    }
    any = true;
    switch (entry.key) {
      case FaultKey::when:
      case FaultKey::when_glob: {
        const std::uint32_t number = entry_number(entry);
        const std::string_view text = split_word_match(entry.value).text;
        holds = holds && number <= words.size() &&
                (entry.key == FaultKey::when ? words[number - 1] == text
                                             : glob_matches(text, words[number - 1]));
        break;
      }
      case FaultKey::words:
        holds = holds && words.size() == entry_number(entry);
        break;
      case FaultKey::input_contains:
        holds = holds && input != nullptr && input->found(ordinal);
        ++ordinal;
        break;
      default:
        break;
    }
  }
  if (!holds) return false;
  chosen.body = {body, static_cast<std::size_t>(content.data() + content.size() - body)};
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
