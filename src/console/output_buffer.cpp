// The line-buffered standard output and the one write loop behind every system write.
#include "console/output_buffer.hpp"

#include <cstring>

namespace stub_vop {

Error write_all(Sink sink, std::string_view bytes) {
  while (!bytes.empty()) {
    const WriteResult result = sink.write(sink.context, bytes.data(), bytes.size());
    switch (result.status) {
      case WriteResult::Status::ok:
        if (result.count == 0) return {Error::Kind::write_whole};
        bytes.remove_prefix(result.count);
        break;
      case WriteResult::Status::interrupted:
        break;
      case WriteResult::Status::invalid_handle:
        // No such stream: what is written to it is gone, and that is not a failure.
        return {};
      case WriteResult::Status::failed:
        return Error::system_error(result.code);
    }
  }
  return {};
}

Error OutputBuffer::write_out() {
  std::size_t written = 0;
  Error error;
  while (written < size_) {
    const WriteResult result = sink_.write(sink_.context, data_ + written, size_ - written);
    if (result.status == WriteResult::Status::ok) {
      if (result.count == 0) {
        error = {Error::Kind::write_buffered};
        break;
      }
      written += result.count;
    } else if (result.status == WriteResult::Status::invalid_handle) {
      written = size_;
    } else if (result.status == WriteResult::Status::failed) {
      error = Error::system_error(result.code);
      break;
    }
  }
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
    if (bytes.size() >= kCapacity) return write_all(sink_, bytes);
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
      if (Error error = write_all(sink_, head)) return error;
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
