// Standard base64 (the alphabet with "+" and "/", padded with "="), for bytes that the call log
// cannot show as text and that a fault file writes exactly.
#pragma once

#include <algorithm>
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

namespace stub_vop {

constexpr std::size_t base64_length(std::size_t bytes) {
  return (bytes + 2) / 3 * 4;
}

// Encodes `bytes` into `out`, which must hold base64_length(bytes.size()); returns that length.
std::size_t encode_base64(std::string_view bytes, std::span<char> out);

// Writes the encoding of `bytes` to `out` (anything with `add(std::string_view)`) in pieces of a
// few KiB, so that no buffer of the whole encoding is needed.
template <typename Out>
void write_base64(std::string_view bytes, Out& out) {
  constexpr std::size_t kGroups = 1024;  // 3 KiB in, 4 KiB out per piece
  char piece[kGroups * 4];
  while (!bytes.empty()) {
    const std::string_view take(bytes.data(), std::min(bytes.size(), kGroups * 3));
    out.add({piece, encode_base64(take, piece)});
    bytes.remove_prefix(take.size());
  }
}

// The largest number of bytes that `length` characters of base64 can decode to.
constexpr std::size_t decoded_base64_length(std::size_t length) {
  return length / 4 * 3;
}

// Decodes `text` into `out`, which must hold decoded_base64_length(text.size()); returns the
// number of bytes. Only the one spelling that encode_base64 gives is taken: groups of four,
// "=" only to pad the last, no spaces, and no bits set past the last byte. Anything else is
// nullopt, so that a mistyped value never writes bytes the test did not mean.
std::optional<std::size_t> decode_base64(std::string_view text, std::span<char> out);
// Whether decode_base64 takes `text`, without writing anything.
bool is_base64(std::string_view text);

}  // namespace stub_vop
