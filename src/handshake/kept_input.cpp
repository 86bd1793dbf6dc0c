// The kept part of `send`'s input.
#include "handshake/kept_input.hpp"

#include <algorithm>
#include <cstring>

#include "text/utf8.hpp"

namespace stub_vop {
namespace {

// Where the last character of `bytes` begins when its sequence is unfinished; bytes.size()
// when it is finished. Only for bytes that are valid UTF-8 up to that character.
std::size_t start_of_unfinished(std::string_view bytes) {
  for (std::size_t back = 1; back <= 4 && back <= bytes.size(); ++back) {
    const auto byte = static_cast<unsigned char>(bytes[bytes.size() - back]);
    if ((byte & 0xC0) == 0x80) continue;  // a continuation byte: the start lies further back
    const std::size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
    return length > back ? bytes.size() - back : bytes.size();
  }
  return bytes.size();
}

}  // namespace

void KeptInput::feed(std::string_view bytes) {
  total_ += bytes.size();
  const std::size_t take = std::min(bytes.size(), kLimit - size_);
  if (take == 0) return;
  std::memcpy(kept_ + size_, bytes.data(), take);
  size_ += take;
}

std::optional<std::string_view> KeptInput::text() const {
  const std::string_view kept = bytes();
  Utf8StreamValidator validator;
  validator.feed(kept);
  if (!truncated()) {
    if (!validator.finish()) return std::nullopt;
    return kept;
  }
  // The limit may have cut the last character in two: its first bytes are left out, but only
  // when they could still have become a character.
  if (!validator.valid_so_far()) return std::nullopt;
  return std::string_view(kept.data(), start_of_unfinished(kept));
}

}  // namespace stub_vop
