// Fault files and the call log's text forms. For any content, the entries are exactly the
// lines that are neither empty nor comments, split and numbered as a plain reading written
// here does, and a usable file's answers are those that a plain walk over its repetitions finds,
// case by case. A pattern matches a word exactly when a plain table of both says so, and an
// input holds a text, however it is cut in pieces, exactly when a plain search finds it.
// For any bytes, the JSON string and the base64 read back to them, and the kept input is a prefix
// that is text exactly when a plain decoder says so.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_target.hpp"
#include "handshake/fault.hpp"
#include "handshake/kept_input.hpp"
#include "text/base64.hpp"
#include "text/json_string.hpp"
#include "text/text_sink.hpp"
#include "text/utf8.hpp"

namespace {

using namespace stub_vop;

void check(bool condition) {
  if (!condition) std::abort();
}

struct StringOut {
  std::string text;
  void add(std::string_view piece) { text += piece; }
};

// Plans on the heap: they do not fit a small stack. One for a whole content, one for a case
// read on its own.
FaultPlan& whole_plan() {
  static const auto plan = std::make_unique<FaultPlan>();
  return *plan;
}
FaultPlan& case_plan() {
  static const auto plan = std::make_unique<FaultPlan>();
  return *plan;
}

void check_entries(const std::string& content) {
  struct Line {
    std::size_t number;
    std::string text;
  };
  std::vector<Line> lines;
  std::size_t number = 0;
  for (std::size_t at = 0; at < content.size();) {
    std::size_t end = content.find('\n', at);
    const bool terminated = end != std::string::npos;
    if (!terminated) end = content.size();
    std::string line = content.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    ++number;
    if (!line.empty() && line[0] != '#') lines.push_back({number, line});
    at = end + 1;
  }
  FaultEntries entries(content);
  FaultEntry entry;
  std::size_t index = 0;
  for (; entries.next(entry); ++index) {
    check(index < lines.size());
    check(entry.line == lines[index].number);
    const std::string& line = lines[index].text;
    const std::size_t space = line.find(' ');
    check(entry.key_text == line.substr(0, space));
    check(entry.has_value == (space != std::string::npos));
    if (entry.has_value) check(entry.value == line.substr(space + 1));
  }
  check(index == lines.size());
}

// A usable case's answers, read here directly: each `then` ends one, `times` repeats it, and
// every turn gets the answer that a plain walk over the repetitions finds. Returns its turns.
std::uint64_t check_case(const std::string& content) {
  FaultPlan& plan = case_plan();
  plan.read(content);
  check(plan.error.problem == FaultProblem::none && plan.cases == 1);
  struct Reference {
    int status = 1;
    bool status_given = false;
    bool reply = false;
    bool hang = false;
    bool signal = false;
    std::uint64_t times = 1;
  };
  std::vector<Reference> answers(1);
  FaultEntries entries(content);
  FaultEntry entry;
  while (entries.next(entry)) {
    Reference& answer = answers.back();
    const std::string value(entry.value);
    switch (entry.key) {
      case FaultKey::then:
        answers.emplace_back();
        break;
      case FaultKey::status:
        check(!value.empty() && value.find_first_not_of("0123456789") == std::string::npos);
        answer.status = std::stoi(value);
        answer.status_given = true;
        check(answer.status <= 255);
        break;
      case FaultKey::times:
        answer.times = std::stoul(value);
        check(answer.times >= 1 && answer.times <= 1'000'000);
        break;
      case FaultKey::reply:
        answer.reply = true;
        break;
      case FaultKey::hang:
        answer.hang = true;
        break;
      case FaultKey::signal:
        answer.signal = true;
        break;
      case FaultKey::unknown:
      case FaultKey::case_start:
        check(false);
        break;
      default:
        break;
    }
  }
  std::uint64_t turns = 0;
  for (const Reference& answer : answers) {
    check(!(answer.hang && answer.signal));
    turns += answer.times;
  }
  check(plan.turns == turns);
  // Every turn of the first answers, and a few past the last.
  std::uint64_t turn = 0;
  std::uint64_t number = 0;
  for (const Reference& expected : answers) {
    for (std::uint64_t i = 0; i < expected.times && i < 3; ++i) {
      const FaultAnswer answer = plan.answer(plan.first_case(), turn + i);
      check(answer.number == number + i + 1);
      check(answer.status == (expected.status_given || !expected.reply ? expected.status : 0));
      check(answer.reply == expected.reply && answer.hang == expected.hang &&
            answer.ends_by_signal == expected.signal);
      check(answer.body.empty() ||
            (answer.body.data() >= content.data() &&
             answer.body.data() + answer.body.size() <= content.data() + content.size()));
    }
    turn += expected.times;
    number += expected.times;
  }
  check(plan.answer(plan.first_case(), turn + 5).number == turns);
  return turns;
}

// A usable file is its cases, split at `case` lines; the lines before the first are a case
// when they hold an entry.
void check_answers(const std::string& content) {
  FaultPlan& plan = whole_plan();
  plan.read(content);
  if (content.size() > kMaxFaultFileSize) {
    check(plan.error.problem == FaultProblem::too_large);
    return;
  }
  if (plan.error.problem != FaultProblem::none) {
    check(plan.error.line == plan.error.entry.line && plan.error.line != 0);
    return;
  }
  std::vector<std::string> cases;
  std::string current;
  bool any = false;
  FaultEntries entries(content);
  FaultEntry entry;
  while (entries.next(entry)) {
    if (entry.key == FaultKey::case_start) {
      if (any) cases.push_back(current);
      current.clear();
      any = false;
      continue;
    }
    current += std::string(entry.text) + "\n";
    any = true;
  }
  if (any || cases.empty()) cases.push_back(current);
  check(plan.cases == cases.size());
  std::uint64_t turns = 0;
  FaultCase in_file = plan.first_case();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    turns = check_case(cases[i]);
    // The case as the file's plan holds it answers as the case read on its own does.
    const FaultPlan& alone = case_plan();
    const FaultCase own = alone.first_case();
    check(in_file.index == i && in_file.turns == own.turns && in_file.once == own.once);
    for (std::uint64_t turn = 0; turn < 4; ++turn) {
      const FaultAnswer a = plan.answer(in_file, turn);
      const FaultAnswer b = alone.answer(own, turn);
      check(a.number == b.number && a.status == b.status && a.reply == b.reply &&
            a.hang == b.hang && a.ends_by_signal == b.ends_by_signal && a.signal == b.signal &&
            a.waits == b.waits && a.on_term == b.on_term && a.on_term_status == b.on_term_status);
      auto x = a.lines.begin();
      auto y = b.lines.begin();
      for (; x != a.lines.end() && y != b.lines.end(); ++x, ++y) {
        // The case on its own has its lines back with a line feed each: a carriage return that
        // was left at a line's end in the file is dropped there. An `input-contains` line's
        // number is its place in the file it stands in.
        const std::string in_file((*x).text);
        const std::string own_text((*y).text);
        check((*x).key == (*y).key && (*x).term == (*y).term &&
              (in_file == own_text || in_file == own_text + "\r") &&
              ((*x).key == FaultKey::input_contains || (*x).number == (*y).number));
      }
      check(x == a.lines.end() && y == b.lines.end());
    }
    check(plan.next_case(in_file) == (i + 1 < cases.size()));
  }
  check(plan.turns == turns);
}

// Whether `pattern` matches `word`, by a table of every place in both: characters are UTF-8
// sequences, or single bytes that are none.
bool reference_glob(std::string_view pattern, std::string_view word) {
  std::vector<std::size_t> starts;  // where the word's characters begin, and its end
  for (std::size_t at = 0; at < word.size(); at += decode_utf8(word.substr(at)).length) {
    starts.push_back(at);
  }
  starts.push_back(word.size());
  const std::size_t n = starts.size();
  // matches[i][j]: pattern from i matches the word from its character j.
  std::vector<std::vector<char>> matches(pattern.size() + 1, std::vector<char>(n, 0));
  matches[pattern.size()][n - 1] = 1;
  for (std::size_t i = pattern.size(); i-- > 0;) {
    for (std::size_t j = n; j-- > 0;) {
      const bool more = j + 1 < n;
      if (pattern[i] == '*') {
        matches[i][j] = matches[i + 1][j] || (more && matches[i][j + 1]);
      } else if (pattern[i] == '?') {
        matches[i][j] = more && matches[i + 1][j + 1];
      } else {
        // A literal byte: the word's byte at this place, then on from the next byte, which is
        // a character's start only when this one is a single byte.
        const std::size_t at = starts[j];
        if (!more || word[at] != pattern[i]) continue;
        if (starts[j + 1] == at + 1) {
          matches[i][j] = matches[i + 1][j + 1];
        } else {
          // Inside a sequence: the rest of it must follow byte for byte.
          const std::size_t length = starts[j + 1] - at;
          matches[i][j] = i + length <= pattern.size() &&
                          pattern.substr(i, length) == word.substr(at, length) &&
                          pattern.substr(i, length).find_first_of("*?") == std::string_view::npos &&
                          matches[i + length][j + 1];
        }
      }
    }
  }
  return matches[0][0];
}

void check_glob(const std::string& content) {
  if (content.size() > 64) return;
  const std::string_view all(content);
  const std::string_view pattern = all.substr(0, all.size() / 2);
  const std::string_view word = all.substr(all.size() / 2);
  // Only patterns that a file may hold: a literal is then whole characters.
  if (!is_valid_utf8(pattern) || pattern.find('\0') != std::string_view::npos) return;
  check(glob_matches(pattern, word) == reference_glob(pattern, word));
}

// The first line's text (without line ends) looked for in the rest, fed in pieces of a size
// that the content picks.
void check_input_search(const std::string& content) {
  std::string text = content.substr(0, std::min<std::size_t>(content.find('\n'), 12));
  std::erase(text, '\r');
  std::erase(text, '\n');
  const std::string input = content.substr(std::min(content.size(), text.size() + 1));
  static auto search = std::make_unique<InputSearch>();
  const std::string file = "input-contains " + text + "\n";
  FaultPlan& plan = case_plan();
  plan.read(file);
  search->start(plan);
  const std::size_t piece = content.size() % 7 + 1;
  for (std::size_t at = 0; at < input.size(); at += piece) search->feed(input.substr(at, piece));
  check(search->found(0) == (input.find(text) != std::string::npos));
}

// Reads a JSON string as the writer forms it back into bytes.
std::string read_json_string(const std::string& json) {
  check(json.size() >= 2 && json.front() == '"' && json.back() == '"');
  std::string bytes;
  for (std::size_t i = 1; i + 1 < json.size(); ++i) {
    const auto c = static_cast<unsigned char>(json[i]);
    check(c >= 0x20 && c != '"');
    if (c != '\\') {
      bytes.push_back(json[i]);
      continue;
    }
    const char escape = json.at(++i);
    const std::string simple = "\"\\nrtbf";
    const std::string meaning = "\"\\\n\r\t\b\f";
    if (const auto at = simple.find(escape); at != std::string::npos) {
      bytes.push_back(meaning[at]);
    } else {
      check(escape == 'u' && json.substr(i + 1, 2) == "00");
      bytes.push_back(static_cast<char>(std::stoi(json.substr(i + 3, 2), nullptr, 16)));
      check(static_cast<unsigned char>(bytes.back()) < 0x20);
      i += 4;
    }
  }
  return bytes;
}

std::string read_base64(const std::string& text) {
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  check(text.size() % 4 == 0);
  std::string bytes;
  unsigned bits = 0, count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '=') {
      check(i >= text.size() - 2);
      continue;
    }
    const auto at = alphabet.find(text[i]);
    check(at != std::string::npos);
    bits = bits << 6 | static_cast<unsigned>(at);
    count += 6;
    if (count >= 8) {
      count -= 8;
      bytes.push_back(static_cast<char>(bits >> count & 0xff));
    }
  }
  return bytes;
}

void check_text_forms(const std::string& bytes) {
  std::string json;
  {
    TextSink out(
        [](void* text, std::string_view chunk) { *static_cast<std::string*>(text) += chunk; },
        &json);
    write_json_string(bytes, out);
  }
  check(read_json_string(json) == bytes);
  StringOut base64;
  write_base64(bytes, base64);
  check(base64.text.size() == base64_length(bytes.size()));
  check(read_base64(base64.text) == bytes);
  std::string decoded(decoded_base64_length(base64.text.size()), '?');
  const auto length = decode_base64(base64.text, decoded);
  check(length && decoded.substr(0, *length) == bytes && is_base64(base64.text));
  // Any other text is taken exactly when it is what the encoder writes for what it decodes to.
  if (is_base64(bytes)) {
    std::string again(decoded_base64_length(bytes.size()), '?');
    again.resize(decode_base64(bytes, again).value());
    StringOut encoded;
    write_base64(again, encoded);
    check(encoded.text == bytes);
  }
  // Repeated so that the limit is crossed with short inputs too.
  static auto kept = std::make_unique<KeptInput>();
  *kept = KeptInput();
  std::string input;
  while (input.size() <= KeptInput::kLimit + 4) input += bytes.empty() ? std::string("x") : bytes;
  input.resize(KeptInput::kLimit - 2 + bytes.size() % 8);
  kept->feed(input);
  check(kept->total() == input.size());
  check(kept->bytes() == std::string_view(input).substr(0, KeptInput::kLimit));
  const auto text = kept->text();
  if (text) {
    check(is_valid_utf8(*text) && kept->bytes().substr(0, text->size()) == *text);
    check(kept->bytes().size() - text->size() < 4);
    check(kept->truncated() || text->size() == kept->bytes().size());
  } else {
    check(!is_valid_utf8(kept->bytes()));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string content(reinterpret_cast<const char*>(data), size);
  check_entries(content);
  check_answers(content);
  check_text_forms(content);
  check_glob(content);
  check_input_search(content);
  return 0;
}
