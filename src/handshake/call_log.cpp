// The call log, written as JSON Lines.
#include "handshake/call_log.hpp"

#include "handshake/handshake.hpp"
#include "platform/path.hpp"
#include "platform/platform.hpp"
#include "text/base64.hpp"
#include "text/decimal.hpp"
#include "text/json_string.hpp"
#include "text/text_sink.hpp"

namespace stub_vop {
namespace {

constexpr std::string_view kCallLogName = "calls.jsonl";

// Lines up to this length go out in one write; a longer one (only very long words give one) is
// written in pieces of this size, under the same lock. It holds the kept input at its longest
// (16 KiB of control bytes, six bytes each when escaped) beside 96 KiB of escaped words.
// Static: it does not fit a small stack, and costs nothing until it is used.
char line_storage[192 * 1024];
static_assert(sizeof(line_storage) >= platform::kMaxPath);
constinit platform::AppendFile log_file;
// Constant-initialized like the buffers, so that a run that keeps nothing touches none of it.
constinit KeptInput kept_input;

void append_chunk(void* file, std::string_view chunk) {
  // A line that cannot be written is lost: the log never changes a run's answer.
  (void)platform::append(*static_cast<platform::AppendFile*>(file), chunk);
}

// One JSON object and a line feed: the words, whether the run was refused, the fault and its
// answer, then the input as text or, when it is not text, as base64, with its count.
void render_call_line(const ArgList& words, const CallFacts& facts, TextSink& out) {
  char number[24];
  out.add("{\"args\":[");
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i != 0) out.add(",");
    write_json_string(words[i], out);
  }
  out.add("]");
  if (facts.refused) out.add(",\"refused\":true");
  if (!facts.fault.empty()) {
    out.add(",\"fault\":");
    write_json_string(facts.fault, out);
    out.add(",\"answer\":");
    out.add({number, format_decimal(facts.answer, number)});
  }
  if (facts.took_input) {
    const KeptInput& input = kept_input;
    if (const auto text = input.text()) {
      out.add(",\"stdin\":");
      write_json_string(*text, out);
    } else {
      out.add(",\"stdin_base64\":\"");
      write_base64(input.bytes(), out);
      out.add("\"");
    }
    out.add(",\"stdin_bytes\":");
    out.add({number, format_decimal(input.total(), number)});
    if (input.truncated()) out.add(",\"stdin_truncated\":true");
  }
  out.add("}\n");
}

}  // namespace

void open_call_log() {
  const auto directory = named_directory();
  if (!directory) return;
  // The path is formed in the line's storage, which the line takes over once the log is open:
  // one page of memory fewer for every run to touch.
  if (!join_path(*directory, kCallLogName, line_storage)) return;
  log_file = platform::open_for_append(line_storage);
}

InputWatcher call_log_watcher() {
  if (!log_file.is_open()) return {};
  return {[](void* kept, std::string_view bytes) { static_cast<KeptInput*>(kept)->feed(bytes); },
          &kept_input};
}

void record_call(const ArgList& words, const CallFacts& facts) {
  if (!log_file.is_open()) return;
  // Everything the line holds is known by now (a `send` has read its input to the end), so the
  // lock is held only while the line is rendered and written.
  platform::lock_for_append(log_file);
  {
    TextSink line(append_chunk, &log_file, line_storage);
    // A run cut short in its write (a full disk, a file-size limit, a kill) leaves part of a
    // line without its line feed: this line starts on a line of its own rather than finish
    // that one.
    if (!platform::ends_with_line_feed(log_file)) line.add("\n");
    render_call_line(words, facts, line);
  }
  platform::close_file(log_file);
  log_file = {};
}

}  // namespace stub_vop
