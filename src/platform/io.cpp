// The one write loop.
#include "platform/io.hpp"

namespace stub_vop {

platform::Result write_all(Sink sink, std::string_view bytes, std::size_t& written) {
  written = 0;
  while (written < bytes.size()) {
    std::size_t taken = 0;
    const platform::Result wrote =
        sink.write(sink.context, bytes.data() + written, bytes.size() - written, taken);
    // No such stream: what is written to it is gone, and that is not a failure.
    if (wrote.is(platform::Result::Outcome::absent)) {
      written = bytes.size();
      return {};
    }
    if (!wrote.ok()) return wrote;
    if (taken == 0) break;
    written += taken;
  }
  return {};
}

}  // namespace stub_vop
