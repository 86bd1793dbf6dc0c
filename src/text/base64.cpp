// Standard base64 encoding.
#include "text/base64.hpp"

#include <cstdint>

namespace stub_vop {

std::size_t encode_base64(std::string_view bytes, std::span<char> out) {
  constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::size_t at = 0;
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t group = static_cast<std::uint8_t>(bytes[i]) << 16 |
                                static_cast<std::uint8_t>(bytes[i + 1]) << 8 |
                                static_cast<std::uint8_t>(bytes[i + 2]);
    out[at++] = kAlphabet[group >> 18];
    out[at++] = kAlphabet[group >> 12 & 0x3f];
    out[at++] = kAlphabet[group >> 6 & 0x3f];
    out[at++] = kAlphabet[group & 0x3f];
  }
  // One or two bytes left: their bits, then "=" for each byte missing from the group.
  const std::size_t left = bytes.size() - i;
  if (left != 0) {
    std::uint32_t group = static_cast<std::uint8_t>(bytes[i]) << 16;
    if (left == 2) group |= static_cast<std::uint8_t>(bytes[i + 1]) << 8;
    out[at++] = kAlphabet[group >> 18];
    out[at++] = kAlphabet[group >> 12 & 0x3f];
    out[at++] = left == 2 ? kAlphabet[group >> 6 & 0x3f] : '=';
    out[at++] = '=';
  }
  return at;
}

}  // namespace stub_vop
