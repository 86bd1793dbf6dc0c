// The text room holds text with no system in it: UTF-8 and UTF-16, the text sink, the debug
// rendering with its generated Unicode tables, decimal, JSON string and base64 writing, and the
// argument list. Here: UTF-8 validation and decoding, shared by the argument reader, the input
// drain and the environment read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace stub_vop {

// One step of decoding: either a code point and the bytes it took, or an invalid byte.
struct Decoded {
  char32_t code_point;  // meaningless when !valid
  std::size_t length;   // bytes consumed: the sequence, or 1 for an invalid byte
  bool valid;
};

// Decodes the sequence at the front of `bytes` (which must not be empty). Overlong forms,
// surrogates and values above U+10FFFF are invalid.
Decoded decode_utf8(std::string_view bytes);

bool is_valid_utf8(std::string_view bytes);

// The length of the UTF-8 form of a code point below 0x110000: 1 to 4 bytes.
constexpr std::size_t utf8_sequence_length(char32_t c) {
  return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
}

// Writes the UTF-8 form of a code point (below 0x110000) to `out`; returns its length.
std::size_t encode_utf8(char32_t c, char* out);

// Validates a byte stream that arrives in pieces, keeping only the state of an unfinished
// sequence, so that input of any size is checked in fixed memory.
class Utf8StreamValidator {
 public:
  void feed(std::string_view bytes);
  // True when everything fed so far is valid and no sequence is left unfinished.
  bool finish() const { return valid_ && pending_ == 0; }
  // True while everything fed so far is valid or the valid start of a character.
  bool valid_so_far() const { return valid_; }

 private:
  bool valid_ = true;
  unsigned pending_ = 0;     // continuation bytes still expected
  std::uint8_t low_ = 0x80;  // allowed range of the next continuation byte
  std::uint8_t high_ = 0xBF;
};

}  // namespace stub_vop
