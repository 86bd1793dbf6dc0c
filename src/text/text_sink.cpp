// The chunking text buffer.
#include "text/text_sink.hpp"

#include <algorithm>
#include <cstring>

namespace stub_vop {

void TextSink::add_in_chunks(std::string_view text) {
  while (!text.empty()) {
    // Flushes only once more text needs the room.
    if (size_ == data_.size()) flush();
    const std::size_t take = std::min(text.size(), data_.size() - size_);
    std::memcpy(data_.data() + size_, text.data(), take);
    size_ += take;
    text.remove_prefix(take);
  }
}

void TextSink::flush() {
  if (size_ == 0) return;
  // The chunk is a view of the buffer that later text overwrites, so emit_ must use it before
  // returning.
  emit_(context_, {data_.data(), size_});
  size_ = 0;
}

}  // namespace stub_vop
