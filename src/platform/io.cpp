// The one write loop.
#include "platform/io.hpp"

namespace stub_vop {

IoResult write_all(Sink sink, std::string_view bytes) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    const IoResult result =
        sink.write(sink.context, bytes.data() + written, bytes.size() - written);
    switch (result.status) {
      case IoResult::Status::ok:
        if (result.count == 0) return {IoResult::Status::ok, written, 0};
        written += result.count;
        break;
      case IoResult::Status::interrupted:
        break;
      case IoResult::Status::invalid_handle:
        // No such stream: what is written to it is gone, and that is not a failure.
        return {IoResult::Status::ok, bytes.size(), 0};
      case IoResult::Status::failed:
        return {IoResult::Status::failed, written, result.code};
    }
  }
  return {IoResult::Status::ok, written, 0};
}

}  // namespace stub_vop
