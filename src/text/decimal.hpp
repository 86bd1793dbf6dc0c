// Decimal and hexadecimal digits without the C library's formatting, for texts built in fixed
// buffers.
#pragma once

#include <cstddef>
#include <cstdint>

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

// Writes `value` as exactly 16 lowercase hexadecimal digits to `out`; returns 16.
inline std::size_t format_hex16(std::uint64_t value, char* out) {
  for (int i = 0; i < 16; ++i) out[i] = kHexDigits[(value >> (60 - 4 * i)) & 0xf];
  return 16;
}

}  // namespace stub_vop
