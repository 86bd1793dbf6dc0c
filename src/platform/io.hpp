// The bottom of the write path: what the system did with a read or a write, and the one loop
// that hands a whole buffer to a write function. Everything that writes - the output buffer,
// standard error, the fired record, the call log - goes through that loop.
#pragma once

#include <cstddef>
#include <string_view>

namespace stub_vop {

// What one system read or write did, or what the write loop did over many of them.
struct IoResult {
  enum class Status { ok, interrupted, invalid_handle, failed };
  Status status;
  std::size_t count;  // bytes taken or delivered
  int code;           // platform error code, when failed
};

using WriteFunction = IoResult (*)(void* context, const char* bytes, std::size_t size);

struct Sink {
  WriteFunction write;
  void* context;
};

// Writes until every byte is taken: interrupted writes are repeated, a short write goes on from
// where it stopped, and the invalid-handle error counts as the rest written. Gives back ok with
// the bytes taken - all of them, unless a write took nothing - or failed with the code and the
// bytes taken before the failure.
IoResult write_all(Sink sink, std::string_view bytes);

}  // namespace stub_vop
