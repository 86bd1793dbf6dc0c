// JSON string writing for the call log: a text as a JSON string, escaped so that any bytes give
// one line that a JSON reader takes. Bytes at or above 0x20 other than the quote and the
// backslash are copied as they are, so UTF-8 text stays readable.
#pragma once

#include <cstddef>
#include <string_view>

namespace stub_vop {

// Writes `text` as a JSON string, quotes included, to `out`, which takes text through
// `add(std::string_view)`. Runs of bytes that need no escape are added in one piece.
template <typename Out>
void write_json_string(std::string_view text, Out& out) {
  constexpr char kHex[] = "0123456789abcdef";
  // Views are cut by hand: substr's range check would pull the library's exception code in.
  out.add("\"");
  std::size_t plain = 0;  // start of the run of bytes copied unchanged
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    char escape[6] = {'\\', 0, '0', '0', 0, 0};
    std::size_t length = 2;
    switch (c) {
      case '"':
        escape[1] = '"';
        break;
      case '\\':
        escape[1] = '\\';
        break;
      case '\n':
        escape[1] = 'n';
        break;
      case '\r':
        escape[1] = 'r';
        break;
      case '\t':
        escape[1] = 't';
        break;
      case '\b':
        escape[1] = 'b';
        break;
      case '\f':
        escape[1] = 'f';
        break;
      default:
        if (c >= 0x20) continue;
        escape[1] = 'u';
        escape[4] = kHex[c >> 4];
        escape[5] = kHex[c & 0xf];
        length = 6;
    }
    out.add({text.data() + plain, i - plain});
    out.add({escape, length});
    plain = i + 1;
  }
  out.add({text.data() + plain, text.size() - plain});
  out.add("\"");
}

}  // namespace stub_vop
