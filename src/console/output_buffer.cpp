// The line-buffered standard output.
#include "console/output_buffer.hpp"

#include <cstring>

namespace stub_vop {

Error write_direct(Sink sink, std::string_view bytes) {
  std::size_t written = 0;
  const platform::Result wrote = write_all(sink, bytes, written);
  return to_error(wrote, written, bytes.size(), Error::Kind::write_whole);
}

Error OutputBuffer::write_out() {
  if (size_ == 0) return {};
  std::size_t written = 0;
  const platform::Result wrote = write_all(sink_, {data_, size_}, written);
  const Error error = to_error(wrote, written, size_, Error::Kind::write_buffered);
  // Whatever was not written stays at the front for the next attempt.
  if (written != 0) std::memmove(data_, data_ + written, size_ - written);
  size_ -= written;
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
