// The words that the failure report gives an error value.
#include "console/error.hpp"

#include <algorithm>
#include <cstring>

#include "platform/platform.hpp"
#include "text/decimal.hpp"

namespace stub_vop {

std::size_t format_error(Error error, std::span<char> out) {
  std::string_view fixed;
  switch (error.kind) {
    case Error::Kind::none:
      fixed = "no error";
      break;
    case Error::Kind::write_whole:
      fixed = "failed to write whole buffer";
      break;
    case Error::Kind::write_buffered:
      fixed = "failed to write the buffered data";
      break;
    case Error::Kind::invalid_utf8:
      fixed = "stream did not contain valid UTF-8";
      break;
    case Error::Kind::system: {
      // "<message> (os error N)"; the codes are small, so the suffix is kept whole.
      char suffix[40] = " (os error ";
      std::size_t suffix_length = 11;
      if (error.code < 0) suffix[suffix_length++] = '-';
      const long long code = error.code;
      suffix_length += format_decimal(code < 0 ? -code : code, suffix + suffix_length);
      suffix[suffix_length++] = ')';
      if (out.size() < suffix_length) return 0;
      std::size_t length =
          platform::describe_error(error.code, out.first(out.size() - suffix_length));
      // System messages may end in white space or a line break (Windows' do); the report keeps
      // the message on one line.
      while (length != 0 && (out[length - 1] == ' ' || out[length - 1] == '\n' ||
                             out[length - 1] == '\r' || out[length - 1] == '\t')) {
        --length;
      }
      std::memcpy(out.data() + length, suffix, suffix_length);
      return length + suffix_length;
    }
  }
  const std::size_t length = std::min(fixed.size(), out.size());
  std::memcpy(out.data(), fixed.data(), length);
  return length;
}

}  // namespace stub_vop
