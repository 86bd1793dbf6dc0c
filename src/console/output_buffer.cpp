// The line-buffered standard output.
#include "console/output_buffer.hpp"

#include <cstring>

namespace stub_vop {

Error write_direct(Sink sink, std::string_view bytes) {
  return to_error(write_all(sink, bytes), bytes.size(), Error::Kind::write_whole);
}

Error OutputBuffer::write_out() {
  if (size_ == 0) return {};
  const IoResult result = write_all(sink_, {data_, size_});
  const Error error = to_error(result, size_, Error::Kind::write_buffered);
  // Whatever was not written stays at the front for the next attempt.
  if (result.count != 0) std::memmove(data_, data_ + result.count, size_ - result.count);
  size_ -= result.count;
  return error;
}

Error OutputBuffer::add(std::string_view bytes) {
  const std::size_t free = kCapacity - size_;
  if (bytes.size() >= free) {
    if (bytes.size() > free) {
      if (Error error = write_out()) return error;
    }
    // A run exactly as long as the free space still joins a non-empty buffer; a run of a
    // whole buffer's length or more goes out directly.
    if (bytes.size() >= kCapacity) return write_direct(sink_, bytes);
  }
  if (!bytes.empty()) std::memcpy(data_ + size_, bytes.data(), bytes.size());
  size_ += bytes.size();
  return {};
}

Error OutputBuffer::print_part(std::string_view part) {
  const std::size_t last_line_feed = part.rfind('\n');
  if (last_line_feed != std::string_view::npos) {
    // Split without substr(), whose range check would pull the library's exception code in.
    const std::string_view head(part.data(), last_line_feed + 1);
    const std::string_view tail(part.data() + head.size(), part.size() - head.size());
    if (size_ == 0) {
      if (Error error = write_direct(sink_, head)) return error;
    } else {
      if (Error error = add(head)) return error;
      if (Error error = write_out()) return error;
    }
    return add(tail);
  }
  if (size_ != 0 && data_[size_ - 1] == '\n') {
    if (Error error = write_out()) return error;
  }
  return add(part);
}

}  // namespace stub_vop
