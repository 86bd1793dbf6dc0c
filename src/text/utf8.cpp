// UTF-8 validation and decoding.
#include "text/utf8.hpp"

#include <cstring>

namespace stub_vop {
namespace {

// For a lead byte: how many continuation bytes follow and the allowed range of the first one
// (the narrower ranges exclude overlong forms, surrogates and code points above U+10FFFF).
struct Lead {
  unsigned continuation;
  std::uint8_t low;
  std::uint8_t high;
};

constexpr bool lead_of(std::uint8_t byte, Lead& lead) {
  if (byte >= 0xC2 && byte <= 0xDF) {
    lead = {1, 0x80, 0xBF};
  } else if (byte == 0xE0) {
    lead = {2, 0xA0, 0xBF};
  } else if (byte == 0xED) {
    lead = {2, 0x80, 0x9F};
  } else if (byte >= 0xE1 && byte <= 0xEF) {
    lead = {2, 0x80, 0xBF};
  } else if (byte == 0xF0) {
    lead = {3, 0x90, 0xBF};
  } else if (byte == 0xF4) {
    lead = {3, 0x80, 0x8F};
  } else if (byte >= 0xF1 && byte <= 0xF3) {
    lead = {3, 0x80, 0xBF};
  } else {
    return false;
  }
  return true;
}

}  // namespace

Decoded decode_utf8(std::string_view bytes) {
  const auto first = static_cast<std::uint8_t>(bytes[0]);
  if (first < 0x80) return {first, 1, true};
  Lead lead{};
  if (!lead_of(first, lead) || bytes.size() <= lead.continuation) return {0, 1, false};
  char32_t code_point = first & (0x3F >> lead.continuation);
  for (unsigned i = 1; i <= lead.continuation; ++i) {
    const auto byte = static_cast<std::uint8_t>(bytes[i]);
    const std::uint8_t low = i == 1 ? lead.low : 0x80;
    const std::uint8_t high = i == 1 ? lead.high : 0xBF;
    if (byte < low || byte > high) return {0, 1, false};
    code_point = (code_point << 6) | (byte & 0x3F);
  }
  return {code_point, lead.continuation + 1, true};
}

std::size_t encode_utf8(char32_t c, char* out) {
  if (c < 0x80) {
    out[0] = static_cast<char>(c);
    return 1;
  }
  const std::size_t length = utf8_sequence_length(c);
  // The lead byte carries the length in its high bits; six bits follow in each later byte.
  static constexpr unsigned char kLead[] = {0, 0, 0xC0, 0xE0, 0xF0};
  for (std::size_t k = length; k-- > 1;) {
    out[k] = static_cast<char>(0x80 | (c & 0x3F));
    c >>= 6;
  }
  out[0] = static_cast<char>(kLead[length] | c);
  return length;
}

bool is_valid_utf8(std::string_view bytes) {
  Utf8StreamValidator validator;
  validator.feed(bytes);
  return validator.finish();
}

void Utf8StreamValidator::feed(std::string_view bytes) {
  const char* at = bytes.data();
  const char* const end = at + bytes.size();
  while (valid_ && at != end) {
    if (pending_ == 0) {
      // Plain ASCII dominates real input: skip it eight bytes at a time.
      while (end - at >= 8) {
        std::uint64_t word;
        std::memcpy(&word, at, 8);
        if (word & 0x8080808080808080ull) break;
        at += 8;
      }
      if (at == end) break;
      const auto byte = static_cast<std::uint8_t>(*at++);
      if (byte < 0x80) continue;
      Lead lead{};
      if (!lead_of(byte, lead)) {
        valid_ = false;
        break;
      }
      pending_ = lead.continuation;
      low_ = lead.low;
      high_ = lead.high;
    } else {
      const auto byte = static_cast<std::uint8_t>(*at++);
      if (byte < low_ || byte > high_) {
        valid_ = false;
        break;
      }
      --pending_;
      low_ = 0x80;
      high_ = 0xBF;
    }
  }
}

}  // namespace stub_vop
