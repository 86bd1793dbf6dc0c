// A fixed buffer that collects text and hands it on in chunks, so that text of any length (a
// rendered argument list, a failure report) is written without the heap, and in one piece
// whenever it fits.
#pragma once

#include <cstddef>
#include <cstring>
#include <span>
#include <string_view>

namespace stub_vop {

// Hands on what it collects when its buffer is full and when it is flushed or destroyed.
class TextSink {
 public:
  using Emit = void (*)(void* context, std::string_view chunk);

  TextSink(Emit emit, void* context) : emit_(emit), context_(context) { data_ = own_; }
  // Collects in the caller's storage instead, for chunks larger than fit a small stack.
  TextSink(Emit emit, void* context, std::span<char> storage)
      : emit_(emit), context_(context), data_(storage) {}
  ~TextSink() { flush(); }
  TextSink(const TextSink&) = delete;
  TextSink& operator=(const TextSink&) = delete;

  // Inline for the common case, a piece that fits: most pieces are a few bytes.
  void add(std::string_view text) {
    if (text.size() <= data_.size() - size_) {
      std::memcpy(data_.data() + size_, text.data(), text.size());
      size_ += text.size();
      return;
    }
    add_in_chunks(text);
  }
  void flush();

 private:
  void add_in_chunks(std::string_view text);

  Emit emit_;
  void* context_;
  char own_[4096];
  std::span<char> data_;
  std::size_t size_ = 0;
};

}  // namespace stub_vop
