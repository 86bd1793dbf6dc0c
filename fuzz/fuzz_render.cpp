// The debug rendering: for words that are valid UTF-8, the rendering is valid UTF-8 without a
// control character or a bare quote or backslash, and reading its escapes back gives the words.
// For any bytes, the program's UTF-8 check agrees with a plain decoder written here.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "fuzz_target.hpp"
#include "text/render.hpp"
#include "text/utf8.hpp"
#include "words.hpp"

namespace {

// Aborts instead of using assert, so the checks still hold in builds that define NDEBUG.
void check(bool condition) {
  if (!condition) std::abort();
}

// Decodes by the definition: the shortest form of a scalar value, nothing else.
std::optional<std::vector<char32_t>> reference_decode(const std::string& bytes) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < bytes.size();) {
    const auto b0 = static_cast<std::uint8_t>(bytes[i]);
    std::size_t length;
    char32_t value;
    if (b0 < 0x80) {
      length = 1, value = b0;
    } else if ((b0 & 0xE0) == 0xC0) {
      length = 2, value = b0 & 0x1F;
    } else if ((b0 & 0xF0) == 0xE0) {
      length = 3, value = b0 & 0x0F;
    } else if ((b0 & 0xF8) == 0xF0) {
      length = 4, value = b0 & 0x07;
    } else {
      return std::nullopt;
    }
    // Must come before the loop below, which reads up to i + length - 1; a sequence cut off by the
    // end of the input is rejected here.
    if (i + length > bytes.size()) return std::nullopt;
    for (std::size_t k = 1; k < length; ++k) {
      const auto b = static_cast<std::uint8_t>(bytes[i + k]);
      if ((b & 0xC0) != 0x80) return std::nullopt;
      // Each continuation byte adds six bits: C3 A9 starts at 3, then 3 << 6 | 0x29 gives 0xE9.
      value = (value << 6) | (b & 0x3F);
    }
    // Indexed by sequence length, so slot 0 is only padding. C0 80 decodes to 0 in two bytes,
    // below 0x80, and is refused as overlong.
    const char32_t shortest_floor[] = {0, 0, 0x80, 0x800, 0x10000};
    if (value < shortest_floor[length]) return std::nullopt;
    // Four bytes can carry more than Unicode allows: F4 90 80 80 gives 0x110000. Surrogates fit in
    // three bytes but are not scalar values.
    if (value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
    out.push_back(value);
    i += length;
  }
  return out;
}

// Callback for the TextSink below; `out` must be the std::string passed as its context.
void append(void* out, std::string_view chunk) {
  static_cast<std::string*>(out)->append(chunk);
}

// Inverse of reference_decode for one character. It does no range check of its own.
std::string encode(char32_t c) {
  std::string out;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
  return out;
}

// Reads a rendering back into words; aborts on anything the rendering may not contain.
std::vector<std::string> parse(const std::vector<char32_t>& text) {
  std::vector<std::string> words;
  std::size_t i = 0;
  // Every consuming read goes through here, so a rendering that stops early aborts instead of
  // running past the end.
  auto next = [&] {
    check(i < text.size());
    return text[i++];
  };
  check(next() == U'[');
  if (i < text.size() && text[i] == U']') {
    ++i;
    check(i == text.size());
    return words;
  }
  for (;;) {
    check(next() == U'"');
    std::string word;
    // Only an unescaped quote ends the word, because the body consumes the character after each
    // backslash itself.
    for (char32_t c = next(); c != U'"'; c = next()) {
      if (c != U'\\') {
        word += encode(c);
        continue;
      }
      switch (next()) {
        case U'0':
          word += '\0';
          break;
        case U't':
          word += '\t';
          break;
        case U'n':
          word += '\n';
          break;
        case U'r':
          word += '\r';
          break;
        case U'"':
          word += '"';
          break;
        case U'\\':
          word += '\\';
          break;
        case U'u': {
          check(next() == U'{');
          char32_t value = 0;
          int digits = 0;
          for (char32_t d = next(); d != U'}'; d = next()) {
            const bool hex = (d >= U'0' && d <= U'9') || (d >= U'a' && d <= U'f');
            // Six digits at most keep the value within 0xFFFFFF, so the sum below cannot overflow.
            check(hex && ++digits <= 6);
            check(!(digits == 1 && d == U'0' && text[i] != U'}'));  // no leading zeros
            value = value * 16 + (d <= U'9' ? d - U'0' : d - U'a' + 10);
          }
          check(digits >= 1);
          word += encode(value);
          break;
        }
        default:
          std::abort();
      }
    }
    words.push_back(word);
    const char32_t after = next();
    if (after == U']') break;
    check(after == U',' && next() == U' ');
  }
  check(i == text.size());
  return words;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  check(stub_vop::is_valid_utf8(bytes) == reference_decode(bytes).has_value());

  const FuzzWords words(data, size);
  std::string rendered;
  {
    // The inner block ends the sink's lifetime before `rendered` is read.
    stub_vop::TextSink sink(append, &rendered);
    stub_vop::render_arg_list(words.list(), sink);
  }
  bool all_valid = true;
  for (const auto& word : words.words) all_valid = all_valid && stub_vop::is_valid_utf8(word);
  // Words with invalid UTF-8 are still rendered, but the result is not checked, since the round
  // trip is only promised for valid text.
  if (!all_valid) return 0;

  const auto decoded = reference_decode(rendered);
  check(decoded.has_value());
  // Tested on decoded characters, not bytes: 0x80 to 0x9F also occur as continuation bytes of
  // harmless characters.
  for (char32_t c : *decoded) check(!(c < 0x20 || (c >= 0x7F && c <= 0x9F)));
  // Compares whole lists, so a lost empty word or a shifted word boundary fails as well as a
  // changed character.
  check(parse(*decoded) == words.words);
  return 0;
}
