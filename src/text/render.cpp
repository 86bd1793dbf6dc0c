// The debug rendering of words.
#include "text/render.hpp"

#include "text/decimal.hpp"
#include "text/unicode.hpp"
#include "text/utf8.hpp"

namespace stub_vop {
namespace {

void add_unicode_escape(char32_t c, TextSink& out) {
  char text[12] = {'\\', 'u', '{'};
  std::size_t length = 3;
  // Shift 20 is the sixth hexadecimal digit, enough for U+10FFFF; stopping at shift 0 leaves one
  // digit even for a zero value.
  int shift = 20;
  while (shift > 0 && ((c >> shift) & 0xF) == 0) shift -= 4;
  for (; shift >= 0; shift -= 4) text[length++] = kHexDigits[(c >> shift) & 0xF];
  text[length++] = '}';
  out.add({text, length});
}

}  // namespace

void render_code_point(char32_t c, TextSink& out) {
  switch (c) {
    case U'\0':
      out.add("\\0");
      return;
    case U'\t':
      out.add("\\t");
      return;
    case U'\n':
      out.add("\\n");
      return;
    case U'\r':
      out.add("\\r");
      return;
    case U'"':
      out.add("\\\"");
      return;
    case U'\\':
      out.add("\\\\");
      return;
  }
  // Combining characters are escaped even where they count as printable, so that one standing
  // after the opening quote does not merge with it.
  if (is_grapheme_extend(c) || !is_printable(c)) {
    add_unicode_escape(c, out);
    return;
  }
  char bytes[4];
  const std::size_t length = encode_utf8(c, bytes);
  out.add({bytes, length});
}

void render_word(std::string_view word, TextSink& out) {
  out.add("\"");
  while (!word.empty()) {
    // An invalid byte has length 1, so the loop moves on in either case and decoding resumes at
    // the very next byte.
    const Decoded next = decode_utf8(word);
    if (next.valid) {
      render_code_point(next.code_point, out);
    } else {
      // No code point was decoded, so the raw byte is shown: a word cut off after E2 82 gives
      // \xe2\x82.
      const auto byte = static_cast<unsigned char>(word[0]);
      const char text[4] = {'\\', 'x', kHexDigits[byte >> 4], kHexDigits[byte & 0xF]};
      out.add({text, 4});
    }
    word.remove_prefix(next.length);
  }
  out.add("\"");
}

void render_arg_list(const ArgList& words, TextSink& out) {
  out.add("[");
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i != 0) out.add(", ");
    render_word(words[i], out);
  }
  out.add("]");
}

}  // namespace stub_vop
