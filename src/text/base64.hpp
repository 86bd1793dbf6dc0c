// Standard base64 (the alphabet with "+" and "/", padded with "="), for bytes that the call log
// cannot show as text.
#pragma once

#include <algorithm>
#include <cstddef>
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

}  // namespace stub_vop
