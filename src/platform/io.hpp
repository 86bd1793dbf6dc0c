// The bottom of the write path: the one loop that hands a whole buffer to a write function.
// Everything that writes - the output buffer, standard error, the fired record, the call log -
// goes through that loop.
#pragma once

#include <cstddef>
#include <string_view>

#include "platform/result.hpp"

namespace stub_vop {

// One system write: what it took goes into `written`. A write function repeats a write that a
// signal interrupted itself (platform/retry.hpp), and gives `absent` for a stream that does not
// exist.
using WriteFunction = platform::Result (*)(void* context, const char* bytes, std::size_t size,
                                           std::size_t& written);

struct Sink {
  WriteFunction write;
  void* context;
};

// Writes until every byte is taken: a short write goes on from where it stopped, and a stream
// that does not exist counts as the rest written. Done with the bytes taken in `written` - all
// of them, unless a write took nothing - or the write's failure, with the bytes taken before it.
platform::Result write_all(Sink sink, std::string_view bytes, std::size_t& written);

}  // namespace stub_vop
