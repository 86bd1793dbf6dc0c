// The waiting run's file, over the platform's steps.
#include "handshake/live_run.hpp"

#include <cstring>

#include "handshake/answer_count.hpp"
#include "handshake/handshake.hpp"
#include "platform/io.hpp"
#include "platform/path.hpp"
#include "platform/platform.hpp"
#include "text/decimal.hpp"
#include "text/json_string.hpp"
#include "text/text_sink.hpp"

namespace stub_vop {
namespace {

constexpr std::string_view kRunPrefix = "run-";
constexpr std::string_view kTemporaryEnd = ".tmp";

// ".stub-vop", then "run-<pid>-<tag>" in it and its temporary. Static: paths as long as the
// file system takes do not fit a small stack.
char state_path[platform::kMaxPath + 16];
char run_path[platform::kMaxPath + 64];
char temporary_path[platform::kMaxPath + 64];
// The line, when its words fit; a longer one holds the process id alone.
char line_storage[128 * 1024];
// Whether this run has not made itself known. Its value other than zero places it among the
// program's initialized data, on a page that every run touches anyway: a run that never waited
// looks at it as it ends without a page fault, and touches nothing else of this.
constinit bool unannounced = true;

// The sink's one chunk, or that there was more than one.
struct Rendered {
  std::string_view line;
  int chunks = 0;
};

void keep_chunk(void* context, std::string_view chunk) {
  Rendered& rendered = *static_cast<Rendered*>(context);
  rendered.line = chunk;
  ++rendered.chunks;
}

std::string_view render_line(std::uint64_t pid, std::uint64_t pid_namespace, const ArgList* words) {
  Rendered rendered;
  {
    TextSink line(keep_chunk, &rendered, line_storage);
    char number[24];
    line.add("{\"pid\":");
    line.add({number, format_decimal(pid, number)});
    // Where processes may see this one by another pid, which one the pid above is. Before the
    // words, which readers find at the line's end.
    if (pid_namespace != 0) {
      line.add(",\"pid_ns\":");
      line.add({number, format_decimal(pid_namespace, number)});
    }
    if (words != nullptr) {
      line.add(",\"args\":[");
      for (std::size_t i = 0; i < words->size(); ++i) {
        if (i != 0) line.add(",");
        write_json_string((*words)[i], line);
      }
      line.add("]");
    }
    line.add("}\n");
  }
  return rendered.chunks == 1 ? rendered.line : std::string_view{};
}

// The line of a run that ends by the bound on waiting, made before the bound is set: the end
// may only write it.
std::string_view past_limit_line;

[[noreturn]] void end_past_wait_limit() {
  (void)write_all(platform::kStandardError, past_limit_line);
  platform::withdraw_run_file();
  platform::exit_process(kStatusPastWaitLimit);
}

// Sets the bound that the directory's file gives, if it gives one. The line storage and the
// temporary's path are free again once the run's file is published.
void limit_waiting(std::string_view directory) {
  if (!join_path(directory, kWaitLimitName, temporary_path)) return;
  char text[32];
  const platform::FileRead read = platform::read_regular_file(temporary_path, text);
  if (read.status != platform::FileRead::Status::read) return;
  const auto limit = read_wait_limit({text, read.size});
  if (!limit) return;
  Rendered rendered;
  {
    TextSink line(keep_chunk, &rendered, line_storage);
    char number[24];
    line.add("stub-vop: waited ");
    line.add({number, format_decimal(*limit, number)});
    line.add(" ms, as long as ");
    line.add(temporary_path);
    line.add(" lets a run wait: ended with status ");
    line.add({number, format_decimal(kStatusPastWaitLimit, number)});
    line.add("\n");
  }
  if (rendered.chunks != 1) return;
  past_limit_line = rendered.line;
  platform::limit_waiting(Duration::from_milliseconds(*limit), end_past_wait_limit);
}

}  // namespace

std::optional<std::uint64_t> read_wait_limit(std::string_view content) {
  if (content.ends_with('\n')) content.remove_suffix(1);
  if (content.ends_with('\r')) content.remove_suffix(1);
  if (content.empty() || content.size() > 10) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : content) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (value == 0 || value > kMaxWaitLimit) return std::nullopt;
  return value;
}

namespace {

// The run's file, published in the directory's state directory where it can be.
void publish(const ArgList& words, std::string_view directory) {
  if (!join_path(directory, kStateDirectory, state_path)) return;
  if (keep_state_directory(state_path).problem != CountError::Problem::none) return;
  const std::uint64_t pid = platform::process_id();
  // "run-<pid>-<tag>": the pid for a reader to signal, and a tag that sets this run apart from
  // an earlier one that had the same pid.
  char name[64];
  char* at = name;
  std::memcpy(at, kRunPrefix.data(), kRunPrefix.size());
  at += kRunPrefix.size();
  at += format_decimal(pid, at);
  *at++ = '-';
  at += format_hex16(platform::unique_number(), at);
  if (!join_path(state_path, {name, static_cast<std::size_t>(at - name)}, run_path)) return;
  const std::size_t length = std::strlen(run_path);
  std::memcpy(temporary_path, run_path, length);
  std::memcpy(temporary_path + length, kTemporaryEnd.data(), kTemporaryEnd.size());
  temporary_path[length + kTemporaryEnd.size()] = '\0';
  const std::uint64_t pid_namespace = platform::pid_namespace();
  std::string_view line = render_line(pid, pid_namespace, &words);
  if (line.empty()) line = render_line(pid, pid_namespace, nullptr);
  (void)platform::publish_run_file(state_path, run_path, temporary_path, line);
}

}  // namespace

void announce_waiting_run(const ArgList& words) {
  if (!unannounced) return;
  unannounced = false;
  const auto directory = named_directory();
  if (!directory) return;
  publish(words, *directory);
  // The bound holds whether the file could be made or not.
  limit_waiting(*directory);
}

void withdraw_waiting_run() {
  if (unannounced) return;
  platform::withdraw_run_file();
}

}  // namespace stub_vop
