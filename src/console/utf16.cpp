// UTF-16 to UTF-8.
#include "console/utf16.hpp"

#include "console/utf8.hpp"

namespace stub_vop {
namespace {

constexpr bool is_surrogate(char32_t c) {
  return c >= 0xD800 && c <= 0xDFFF;
}

constexpr std::size_t encoded_length(char32_t c) {
  // The euro sign, 0x20AC, is past 0x7FF and below 0x10000, so it takes 3 bytes.
  return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
}

}  // namespace

std::optional<std::size_t> utf8_length(std::u16string_view text) {
  std::size_t length = 0;
  bool valid = true;
  for_each_code_point(text, [&](char32_t c) {
    // One surrogate makes the whole text invalid, whatever follows it.
    valid = valid && !is_surrogate(c);
    length += encoded_length(c);
  });
  if (!valid) return std::nullopt;
  return length;
}

// `out` must have room for the bytes that utf8_length counts: no size is checked here, and no NUL
// is added.
std::size_t to_utf8(std::u16string_view text, char* out) {
  char* at = out;
  for_each_code_point(text, [&](char32_t c) { at += encode_utf8(c, at); });
  return static_cast<std::size_t>(at - out);
}

}  // namespace stub_vop
