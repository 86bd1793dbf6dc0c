// The error value given back by the services that report rather than end the process, and the
// text that the failure report quotes for it.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "platform/io.hpp"

namespace stub_vop {

struct [[nodiscard]] Error {
  enum class Kind {
    none,
    system,          // a platform error code, in `code`
    write_whole,     // a direct write that made no progress
    write_buffered,  // writing the output buffer out made no progress
    invalid_utf8,    // the input was not valid UTF-8
  };
  Kind kind = Kind::none;
  int code = 0;

  static constexpr Error system_error(int code) { return {Kind::system, code}; }
  explicit constexpr operator bool() const { return kind != Kind::none; }
  friend constexpr bool operator==(const Error&, const Error&) = default;
};

// The error of a write loop that was handed `size` bytes and wrote `written`: none when it
// wrote them all, the platform's code when a write failed, and `stalled` when a write took
// nothing.
inline Error to_error(const platform::Result& result, std::size_t written, std::size_t size,
                      Error::Kind stalled) {
  if (!result.ok()) return Error::system_error(result.code);
  if (written < size) return {stalled};
  return {};
}

// Writes the error's text into `out` (cut short if it does not fit) and returns its length.
// A system error reads "<message> (os error N)".
std::size_t format_error(Error error, std::span<char> out);

}  // namespace stub_vop
