// Decimal and hexadecimal digits without the C library's formatting, for texts built in fixed
// buffers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace stub_vop {

inline constexpr char kHexDigits[] = "0123456789abcdef";

// Writes `value` in decimal to `out` (at least 20 bytes of room); returns the digit count.
inline std::size_t format_decimal(unsigned long long value, char* out) {
  char reversed[24];
  std::size_t length = 0;
  do {
    reversed[length++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  for (std::size_t i = 0; i < length; ++i) out[i] = reversed[length - 1 - i];
  return length;
}

// Reads `text` when it is 1 to `max_digits` decimal digits and nothing else (no sign, no space)
// whose value fits 64 bits.
inline std::optional<std::uint64_t> read_decimal(std::string_view text, std::size_t max_digits) {
  if (text.empty() || text.size() > max_digits) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// Writes `value` as exactly 16 lowercase hexadecimal digits to `out`; returns 16.
inline std::size_t format_hex16(std::uint64_t value, char* out) {
  for (int i = 0; i < 16; ++i) out[i] = kHexDigits[(value >> (60 - 4 * i)) & 0xf];
  return 16;
}

}  // namespace stub_vop
