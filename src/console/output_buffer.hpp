// The line-buffered standard output: a fixed 1024-byte buffer in front of a write function.
// The write function is a parameter so that tests can feed it short writes, interruptions and
// errors and check exactly which bytes reach the system, in which writes.
#pragma once

#include <cstddef>
#include <string_view>

#include "console/error.hpp"
#include "platform/io.hpp"

namespace stub_vop {

// Hands all of `bytes` to the sink directly. A write that takes nothing is `write_whole`; an
// invalid-handle error counts as success and drops the rest.
Error write_direct(Sink sink, std::string_view bytes);

class OutputBuffer {
 public:
  static constexpr std::size_t kCapacity = 1024;

  explicit constexpr OutputBuffer(Sink sink) : sink_(sink) {}

  // Adds one part of a reply under the line-buffering rules; on an error the bytes not yet
  // written stay at the front of the buffer.
  Error print_part(std::string_view part);
  // Writes every buffered byte out, front first.
  Error write_out();

  std::string_view buffered() const { return {data_, size_}; }

 private:
  Error add(std::string_view bytes);

  Sink sink_;
  std::size_t size_ = 0;
  char data_[kCapacity]{};
};

}  // namespace stub_vop
