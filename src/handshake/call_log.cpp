// The call log, written as JSON Lines.
#include "handshake/call_log.hpp"

#include "handshake/handshake.hpp"
#include "platform/path.hpp"
#include "platform/platform.hpp"
#include "text/json_string.hpp"
#include "text/text_sink.hpp"

namespace stub_vop {
namespace {

constexpr std::string_view kCallLogName = "calls.jsonl";

// Lines up to this length go out in one write, which is what keeps concurrent runs' lines
// whole; a longer line is written in pieces of this size. Static: it does not fit a small
// stack, and costs nothing until it is used.
char line_storage[64 * 1024];
char log_path[platform::kMaxPath];

void append_chunk(void* file, std::string_view chunk) {
  platform::append(*static_cast<platform::AppendFile*>(file), chunk);
}

// A JSON array of the words as JSON strings, and a line feed.
void render_call_line(const ArgList& words, TextSink& out) {
  out.add("[");
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i != 0) out.add(",");
    write_json_string(words[i], out);
  }
  out.add("]\n");
}

}  // namespace

void record_call(const ArgList& words) {
  const auto directory = explicit_directory();
  if (!directory) return;
  if (!join_path(*directory, kCallLogName, log_path)) return;
  platform::AppendFile file = platform::open_for_append(log_path);
  if (!file.is_open()) return;
  {
    TextSink line(append_chunk, &file, line_storage);
    // A run cut short in its write (a full disk, a file-size limit, a kill) leaves part of a
    // line without its line feed: this line starts on a line of its own rather than finish
    // that one.
    if (!platform::ends_with_line_feed(file)) line.add("\n");
    render_call_line(words, line);
  }
  platform::close_file(file);
}

}  // namespace stub_vop
