// JSON strings.
#include "text/json_string.hpp"

#include "text/decimal.hpp"

namespace stub_vop {

void write_json_string(std::string_view text, TextSink& out) {
  out.add("\"");
  std::size_t plain = 0;  // start of the run of bytes copied unchanged
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // Nearly every byte of real words is copied as it is: tell those apart first.
    if (c >= 0x20 && c != '"' && c != '\\') continue;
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
        escape[1] = 'u';
        escape[4] = kHexDigits[c >> 4];
        escape[5] = kHexDigits[c & 0xf];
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
