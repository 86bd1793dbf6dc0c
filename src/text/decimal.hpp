// Decimal digits without the C library's formatting, for texts built in fixed buffers.
#pragma once

#include <cstddef>

namespace stub_vop {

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

}  // namespace stub_vop
