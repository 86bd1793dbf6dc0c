// Standard base64, both ways.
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

namespace {

// A character's six bits, or -1 for one outside the alphabet ("=" included).
int sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Decodes into `out`, or only checks when `out` is empty.
std::optional<std::size_t> decode(std::string_view text, std::span<char> out) {
  if (text.size() % 4 != 0) return std::nullopt;
  const bool writes = !out.empty();
  std::size_t at = 0;
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    // Padding only at the end of the last group: "xx==" for one byte, "xxx=" for two.
    const std::size_t pad = !last ? 0 : text[i + 3] != '=' ? 0 : text[i + 2] == '=' ? 2 : 1;
    std::uint32_t group = 0;
    for (std::size_t k = 0; k < 4 - pad; ++k) {
      const int bits = sextet(text[i + k]);
      if (bits < 0) return std::nullopt;
      group = group << 6 | static_cast<std::uint32_t>(bits);
    }
    group <<= 6 * pad;
    // The bits that no byte takes must be zero: "QR==" is not another spelling of "QQ==".
    if ((pad == 1 && (group & 0xff) != 0) || (pad == 2 && (group & 0xffff) != 0)) {
      return std::nullopt;
    }
    if (writes) {
      out[at] = static_cast<char>(group >> 16);
      if (pad < 2) out[at + 1] = static_cast<char>(group >> 8 & 0xff);
      if (pad < 1) out[at + 2] = static_cast<char>(group & 0xff);
    }
    at += 3 - pad;
  }
  return at;
}

}  // namespace

std::optional<std::size_t> decode_base64(std::string_view text, std::span<char> out) {
  return decode(text, out);
}

bool is_base64(std::string_view text) {
  return decode(text, {}).has_value();
}

}  // namespace stub_vop
