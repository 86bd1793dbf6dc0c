// UTF-16 to UTF-8.
#include "text/utf16.hpp"

#include <cstdlib>

#include "text/utf8.hpp"

namespace stub_vop {
namespace {

// for_each_code_point joins proper pairs into one value, so a code point in this range is a
// surrogate left unpaired.
constexpr bool is_surrogate(char32_t c) {
  return c >= 0xD800 && c <= 0xDFFF;
}

}  // namespace

std::optional<std::size_t> utf8_length(std::u16string_view text) {
  std::size_t length = 0;
  bool valid = true;
  for_each_code_point(text, [&](char32_t c) {
    valid = valid && !is_surrogate(c);
    length += utf8_sequence_length(c);
  });
  if (!valid) return std::nullopt;
  return length;
}

std::size_t to_utf8(std::u16string_view text, char* out) {
  char* at = out;
  for_each_code_point(text, [&](char32_t c) { at += encode_utf8(c, at); });
  return static_cast<std::size_t>(at - out);
}

std::size_t to_utf8_replacing(std::u16string_view text, std::span<char> out) {
  std::size_t length = 0;
  bool full = false;
  for_each_code_point(text, [&](char32_t c) {
    if (is_surrogate(c)) c = U'\uFFFD';
    // Once one character does not fit, `full` stays set, so a later, shorter one cannot slip in
    // after the gap. With 4 bytes of room, é (2) is written, 中 (3) is not, and a following "a" is
    // dropped too.
    full = full || length + utf8_sequence_length(c) > out.size();
    if (!full) length += encode_utf8(c, out.data() + length);
  });
  return length;
}

Utf8Arguments utf8_arguments(std::span<const char16_t* const> arguments) {
  Utf8Arguments made;
  std::size_t total = 0;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const auto length = utf8_length(arguments[i]);
    if (!length) {
      made.invalid = i;
      return made;
    }
    total += *length + 1;
  }
  // Without the test, an empty list would wrap around to a huge count.
  const std::size_t count = arguments.empty() ? 0 : arguments.size() - 1;
  // The pointers come first, where malloc's alignment suits them. The final + 1 keeps the request
  // above zero, since malloc(0) may return null and would pass for a lack of memory.
  auto** words = static_cast<const char**>(std::malloc(count * sizeof(char*) + total + 1));
  if (words == nullptr) {
    made.no_memory = true;
    return made;
  }
  char* at = reinterpret_cast<char*>(words + count);
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    words[i - 1] = at;
    at += to_utf8(arguments[i], at);
    *at++ = '\0';
  }
  made.words = ArgList(words, count);
  return made;
}

}  // namespace stub_vop
