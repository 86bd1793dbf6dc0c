// The bottom of the console layer: what one system read or write did, and the one loop that
// hands a whole buffer to a write function. Everything that writes - the output buffer,
// standard error, the fired record, the call log - goes through that loop.
#pragma once

#include <cstddef>
#include <string_view>

namespace stub_vop {

// What one system read or write did.
struct IoResult {
  enum class Status { ok, interrupted, invalid_handle, failed };
  Status status;
  std::size_t count;  // bytes taken or delivered, when ok
  int code;           // platform error code, when failed
};

using WriteFunction = IoResult (*)(void* context, const char* bytes, std::size_t size);

struct Sink {
  WriteFunction write;
  void* context;
};

// How far a write-all got.
struct WriteAllResult {
  enum class Stop {
    done,         // every byte taken, or dropped because the stream does not exist
    no_progress,  // a write took nothing
    failed,       // a write failed with `code`
  };
  std::size_t written;  // bytes the system took (all of them when done)
  Stop stop;
  int code;
};

// Writes until every byte is taken: interrupted writes are repeated, a short write goes on from
// where it stopped, and the invalid-handle error counts as the rest written.
WriteAllResult write_all(Sink sink, std::string_view bytes);

}  // namespace stub_vop
