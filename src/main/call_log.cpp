// The call log, written as JSON Lines.
#include "main/call_log.hpp"

#include "console/path.hpp"
#include "console/platform.hpp"
#include "console/text_sink.hpp"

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

void add_json_string(std::string_view word, TextSink& out) {
  constexpr char kHex[] = "0123456789abcdef";
  out.add("\"");
  std::size_t plain = 0;  // start of the run of bytes copied unchanged
  for (std::size_t i = 0; i < word.size(); ++i) {
    const auto c = static_cast<unsigned char>(word[i]);
    char escape[6] = {'\\', 0, '0', '0', 0, 0};
    std::size_t length = 2;
    switch (c) {
      case '"':
        escape[1] = '"';
        break;
      case '\\':
        escape[1] = '\\';
        break;
      case '\n':
        escape[1] = 'n';
        break;
      case '\r':
        escape[1] = 'r';
        break;
      case '\t':
        escape[1] = 't';
        break;
      case '\b':
        escape[1] = 'b';
        break;
      case '\f':
        escape[1] = 'f';
        break;
      default:
        if (c >= 0x20) continue;
        escape[1] = 'u';
        escape[4] = kHex[c >> 4];
        escape[5] = kHex[c & 0xf];
        length = 6;
    }
    out.add({word.data() + plain, i - plain});
    out.add({escape, length});
    plain = i + 1;
  }
  out.add({word.data() + plain, word.size() - plain});
  out.add("\"");
}

// A JSON array of the words as JSON strings, and a line feed.
void render_call_line(const ArgList& words, TextSink& out) {
  out.add("[");
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i != 0) out.add(",");
    add_json_string(words[i], out);
  }
  out.add("]\n");
}

}  // namespace

void record_call(const ArgList& words) {
  // Only an explicit handshake directory turns the log on: a stray calls.jsonl in whatever
  // directory the program runs in is never touched.
  const auto directory = platform::read_environment("STUB_VOP_DIR");
  if (!directory || directory->empty()) return;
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
