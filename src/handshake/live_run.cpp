// The waiting run's file, and how it is published, written once over the platform's steps.
#include "handshake/live_run.hpp"

#include <cstring>

#include "handshake/answer_count.hpp"
#include "handshake/handshake.hpp"
#include "platform/io.hpp"
#include "platform/path.hpp"
#include "platform/platform.hpp"
#include "platform/scratch.hpp"
#include "text/decimal.hpp"
#include "text/json_string.hpp"
#include "text/text_sink.hpp"

namespace stub_vop {
namespace {

constexpr std::string_view kRunPrefix = "run-";
constexpr std::string_view kTemporaryEnd = ".tmp";

// ".stub-vop", then "run-<pid>-<tag>" in it and its temporary, and the line, when its words
// fit (a longer one holds the process id alone), in the scratch buffers of those uses: paths
// as long as the file system takes do not fit a small stack. The run file's path is read until
// the run ends, when it is removed.
using scratch::Use;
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

std::string_view render_line(std::uint64_t pid, std::uint64_t pid_namespace, const ArgList* words,
                             std::span<char> line_storage) {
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

// The published file's path, for its removal as the run ends by itself.
const char* published = nullptr;

// Holds the file and writes the content: what must be so before the file has its name.
platform::Result hold_and_fill(const platform::Temporary& temporary, std::string_view content) {
  if (const platform::Result held = platform::hold_file(temporary.file); !held.ok()) return held;
  return platform::append(temporary.file, content);
}

// The file that tells other processes that this run is alive, for as long as it lives: made at
// run_path with `content`, already held, so that it is never seen at its name without its
// content or unheld while the run lives. It is held until the process ends, however it ends:
// on POSIX systems under an exclusive lock, on Windows by a handle that deletes it as it closes.
// The step that failed, with nothing left at run_path, when it cannot be made.
platform::Result publish(std::string_view content, const char* state_path, const char* run_path,
                         const char* temporary_path) {
  using Outcome = platform::Result::Outcome;
  // Where the system has files without a name, the file appears at its name with its lock held
  // and its content in place, in one link, and a kill before that leaves nothing at all.
  {
    platform::Temporary unnamed;
    const platform::Result opened = platform::open_unnamed_temporary(state_path, unnamed);
    if (opened.ok()) {
      if (const platform::Result filled = hold_and_fill(unnamed, content); !filled.ok()) {
        return filled;
      }
      const platform::Result linked = platform::link_temporary(unnamed, run_path);
      if (linked.ok()) {
        unnamed.file.keep_until_exit();
        published = run_path;
        return {};
      }
      // Without /proc, and not allowed to link the descriptor itself: the named way below.
      if (!linked.is(Outcome::unsupported)) return linked;
    } else if (!opened.is(Outcome::unsupported)) {
      return opened;
    }
  }
  // Elsewhere a named temporary, held and written, is renamed into place; a kill before the
  // rename leaves the temporary, unheld, under a name that lists no run.
  platform::Temporary named;
  platform::Result made =
      platform::create_temporary(temporary_path, platform::Sharing::anyone, named);
  if (made.ok()) made = hold_and_fill(named, content);
  if (made.ok()) made = platform::rename_temporary(named, run_path);
  if (!made.ok()) return made;
  named.file.keep_until_exit();
  published = run_path;
  return {};
}

// The line of a run that ends by the bound on waiting, made before the bound is set in memory
// that nothing else takes: the end may only write it.
std::string_view past_limit_line;

[[noreturn]] void end_past_wait_limit() {
  std::size_t written = 0;
  (void)write_all(platform::kStandardError, past_limit_line, written);
  withdraw_waiting_run();
  platform::exit_process(kStatusPastWaitLimit);
}

// Sets the bound that the directory's file gives, if it gives one. The temporary's path is free
// again once the run's file is published.
void limit_waiting(std::string_view directory) {
  const scratch::Lease limit_path(Use::run_temporary);
  const char* const temporary_path = limit_path.data();
  if (!join_path(directory, kWaitLimitName, limit_path.bytes())) return;
  char text[32];
  platform::FileRead read;
  if (!platform::read_regular_file(temporary_path, text, read).ok()) return;
  const auto limit = read_wait_limit({text, read.size});
  if (!limit) return;
  Rendered rendered;
  {
    // Room for the path and the rest, so that the line is always one chunk.
    static_assert(scratch::region(Use::wait_limit_line).size >=
                  scratch::region(Use::run_temporary).size + 128);
    const scratch::Lease line_storage(Use::wait_limit_line);
    TextSink line(keep_chunk, &rendered, line_storage.bytes());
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
  const std::optional<std::uint64_t> value = read_decimal(content, 10);
  if (!value || *value == 0 || *value > kMaxWaitLimit) return std::nullopt;
  return value;
}

namespace {

// The run's file, published in the directory's state directory: see announce_waiting_run.
CountError announce_in(std::string_view directory, const ArgList& words) {
  const scratch::Lease state(Use::state_path);
  const scratch::Lease run(Use::run_path);
  const scratch::Lease temporary(Use::run_temporary);
  const char* const state_path = state.data();
  char* const run_path = run.data();
  char* const temporary_path = temporary.data();
  if (!join_path(directory, kStateDirectory, state.bytes())) {
    return {CountError::Problem::too_long, directory, {}};
  }
  if (const CountError kept = keep_state_directory(state_path);
      kept.problem != CountError::Problem::none) {
    // A handshake directory that is not there (a test's that is gone) has no fault files and no
    // log either: there is nothing to make the run known to.
    platform::EntryKind kind;
    if (!join_path(directory, "", run.bytes()) || !platform::look_at(run_path, kind).ok() ||
        kind != platform::EntryKind::directory) {
      return {};
    }
    return kept;
  }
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
  if (!join_path(state_path, {name, static_cast<std::size_t>(at - name)}, run.bytes())) {
    return {CountError::Problem::too_long, state_path, {}};
  }
  const std::size_t length = std::strlen(run_path);
  std::memcpy(temporary_path, run_path, length);
  std::memcpy(temporary_path + length, kTemporaryEnd.data(), kTemporaryEnd.size());
  temporary_path[length + kTemporaryEnd.size()] = '\0';
  const std::uint64_t pid_namespace = platform::pid_namespace();
  const scratch::Lease line_storage(Use::run_line);
  std::string_view line = render_line(pid, pid_namespace, &words, line_storage.bytes());
  if (line.empty()) line = render_line(pid, pid_namespace, nullptr, line_storage.bytes());
  if (const platform::Result made = publish(line, state_path, run_path, temporary_path);
      !made.ok()) {
    return {CountError::Problem::system, state_path, made};
  }
  return {};
}

}  // namespace

CountError announce_waiting_run(const ArgList& words) {
  if (!unannounced) return {};
  unannounced = false;
  const auto directory = named_directory();
  if (!directory) return {};
  if (const CountError made = announce_in(*directory, words);
      made.problem != CountError::Problem::none) {
    return made;
  }
  // A directory that is not there has no run file and gives no bound either.
  limit_waiting(*directory);
  return {};
}

void withdraw_waiting_run() {
  if (unannounced || published == nullptr) return;
  platform::remove_temporary_name(published);
  published = nullptr;
}

}  // namespace stub_vop
