// The call log, written as JSON Lines.
#include "handshake/call_log.hpp"

#include <algorithm>
#include <csignal>
#include <optional>
#include <utility>

#include "handshake/answer_count.hpp"
#include "handshake/handshake.hpp"
#include "platform/path.hpp"
#include "platform/platform.hpp"
#include "platform/scratch.hpp"
#include "text/base64.hpp"
#include "text/decimal.hpp"
#include "text/json_string.hpp"
#include "text/text_sink.hpp"
#include "text/utf8.hpp"

namespace stub_vop {
namespace {

constexpr std::string_view kCallLogName = "calls.jsonl";
// What a test may ask the lines to show besides: the working directory, when this file is
// there, and the values of the variables that this one names, one a line.
constexpr std::string_view kLogCwdName = "log-cwd";
constexpr std::string_view kLogEnvName = "log-env";
// The program's own record, in the state directory, of the runs that a test must hear of
// however its log fares: the refused ones and those whose environment had lost the directory.
constexpr std::string_view kFlaggedName = "flagged.jsonl";

// The line is formed in the scratch buffer of that use (scratch::kLogLineSize): lines up to its
// length go out in one write; a longer one (only very long words give one) is written in
// pieces of that size, under the same lock.
using scratch::Use;
constexpr std::size_t kLineSize = scratch::region(Use::log_line).size;
static_assert(kLineSize >= platform::kMaxPath);
// While a line goes to the record of flagged runs, the storage's end holds the record's paths.
constexpr std::size_t kRecordRoom = 128 * 1024;
static_assert(kLineSize >= kRecordRoom + 2 * platform::kMaxPath);
// The log from its opening to its line, bare (see platform::File), and whether the line kept for
// the end on a termination request is still to be written (keep_call_for_end). Every run reads
// both, so they lie among the initialized data (the
// handle of no file is not 0), on a page that every run touches anyway.
struct Log {
  platform::File::Native handle;
  volatile std::sig_atomic_t call_kept;
};
constinit Log log_state{platform::File::kNone, 0};
// Constant-initialized like the buffers, so that a run that keeps nothing touches none of it.
constinit KeptInput kept_input;
// The names the test wants shown (the first 16 KiB of its file, and one byte more, which tells
// whether the last of them goes on past those), one of them as it is looked up, NUL-terminated,
// and the working directory.
constexpr std::size_t kNamesRead = 16 * 1024;
char env_names[kNamesRead + 1];
char env_name[kNamesRead + 1];
char cwd_storage[platform::kMaxPath];

// What the test asked the line to show besides, read before the lock is taken.
struct Asked {
  bool cwd = false;
  std::optional<std::string_view> directory;  // the working directory, when the system tells it
  std::string_view names;                     // the whole lines of the names' file
};
constinit Asked asked;
// The line kept for the end on a termination request (keep_call_for_end), and whether it is
// still to be written: cleared once this run's line is under way, before anything of it is
// written, as a handler may look at it.
constinit const ArgList* kept_words = nullptr;
constinit CallFacts kept_facts;

// The files' paths are formed in the line's storage, before the line.
void read_what_is_asked(std::span<char> line_storage) {
  const auto directory = named_directory();
  if (!directory) return;
  if (join_path(*directory, kLogCwdName, line_storage) &&
      platform::find_path(line_storage.data()).ok()) {
    asked.cwd = true;
    std::string_view working;
    if (platform::working_directory(cwd_storage, working).ok()) asked.directory = working;
  }
  if (!join_path(*directory, kLogEnvName, line_storage)) return;
  platform::FileRead read;
  if (!platform::read_regular_file(line_storage.data(), env_names, read).ok()) return;
  std::string_view names(env_names, std::min(read.size, kNamesRead));
  // A file that goes on past those: its line cut there is no name.
  if (read.size > kNamesRead && env_names[kNamesRead] != '\n') {
    names = names.substr(0, names.rfind('\n') + 1);
  }
  asked.names = names;
}

// The first line of `rest`, less its line feed and a final carriage return, taken off `rest`.
std::string_view take_line(std::string_view& rest) {
  const std::size_t end = rest.find('\n');
  std::string_view line = rest.substr(0, end);
  rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

// Calls `see` with each name of the names' file that could be a variable's, once each, in the
// file's order: lines less a final carriage return, never empty, holding no `=` and no NUL, and
// text.
template <typename See>
void for_each_name(See&& see) {
  std::string_view rest = asked.names;
  while (!rest.empty()) {
    const std::string_view line = take_line(rest);
    if (line.empty() || line.find('=') != std::string_view::npos ||
        line.find('\0') != std::string_view::npos || !is_valid_utf8(line)) {
      continue;
    }
    // A name given before, on a line that was also a name, is shown once.
    bool repeated = false;
    std::string_view earlier =
        asked.names.substr(0, static_cast<std::size_t>(line.data() - asked.names.data()));
    while (!earlier.empty() && !repeated) repeated = take_line(earlier) == line;
    if (repeated) continue;
    // Looked up NUL-terminated: a line of the names, however long, fits the room.
    std::copy(line.begin(), line.end(), env_name);
    env_name[line.size()] = '\0';
    see(line, platform::look_up_environment(env_name));
  }
}

// The members that the test asked for, and the mark of a directory found beside the program.
void render_asked(TextSink& out) {
  using platform::EnvironmentValue;
  if (asked.cwd) {
    if (!asked.directory) {
      out.add(",\"cwd\":null");
    } else if (is_valid_utf8(*asked.directory)) {
      out.add(",\"cwd\":");
      write_json_string(*asked.directory, out);
    } else {
      out.add(",\"cwd_base64\":\"");
      write_base64(*asked.directory, out);
      out.add("\"");
    }
  }
  if (!asked.names.empty()) {
    // Every name in "env", a value that is not text as null there and in "env_base64".
    bool any = false;
    bool not_text = false;
    for_each_name([&](std::string_view name, const EnvironmentValue& value) {
      out.add(any ? "," : ",\"env\":{");
      any = true;
      write_json_string(name, out);
      if (value.state == EnvironmentValue::State::text) {
        out.add(":");
        write_json_string(value.bytes, out);
      } else {
        out.add(":null");
        not_text = not_text || value.state == EnvironmentValue::State::not_text;
      }
    });
    if (any) out.add("}");
    if (not_text) {
      bool first = true;
      for_each_name([&](std::string_view name, const EnvironmentValue& value) {
        if (value.state != EnvironmentValue::State::not_text) return;
        out.add(first ? ",\"env_base64\":{" : ",");
        first = false;
        write_json_string(name, out);
        out.add(":\"");
        write_base64(value.bytes, out);
        out.add("\"");
      });
      out.add("}");
    }
  }
  if (directory_beside_program()) out.add(",\"env_cleared\":true");
}

void append_chunk(void* file, std::string_view chunk) {
  // A line that cannot be written is lost: the log never changes a run's answer.
  (void)platform::append(*static_cast<const platform::File*>(file), chunk);
}

// One JSON object and a line feed: the words, whether the run was refused, the fault and its
// answer, the input as text or, when it is not text, as base64, with its count, then what the
// test asked for and the mark of a directory found beside the program, then the fault's case and
// version. Members come only ever
// after the ones before them, so that a reader of the earlier ones is undisturbed.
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
  render_asked(out);
  // Which of the file's cases answered, and which version of it, where a reader could not
  // tell otherwise: after every earlier member, as each member that came later.
  if (!facts.fault.empty() && facts.fault_case != 0) {
    out.add(",\"case\":");
    out.add({number, format_decimal(facts.fault_case, number)});
  }
  if (!facts.fault.empty() && facts.shows_version) {
    out.add(",\"fault_version\":\"");
    out.add({number, format_hex16(facts.fault_version, number)});
    out.add("\"");
  }
  out.add("}\n");
}

// The line again, into the record of flagged runs, made where there is none: so that a log that
// is cut or emptied later loses none of these runs. Done as well as it can be, under the log's
// lock and after the log's line, so that a reader who reads the record before the log finds
// each of its lines in the log unless the log lost it.
void keep_flagged(const ArgList& words, const CallFacts& facts, char* line_storage) {
  const auto directory = named_directory();
  if (!directory) return;
  char* const state = line_storage + kRecordRoom;
  char* const path = state + platform::kMaxPath;
  if (!join_path(*directory, kStateDirectory, {state, platform::kMaxPath}) ||
      !join_path(state, kFlaggedName, {path, platform::kMaxPath}) ||
      keep_state_directory(state).problem != CountError::Problem::none) {
    return;
  }
  platform::File record;
  platform::EntryKind kind;
  if (!platform::open_or_create(path, record, kind).ok() || !record.is_open()) return;
  // Like the log, the record takes no line unlocked.
  platform::AppendLock lock;
  if (!platform::lock_for_append(record, lock).ok()) return;
  TextSink line(append_chunk, &record, {line_storage, kRecordRoom});
  char last = '\n';
  (void)platform::last_byte(record, last);
  if (last != '\n') line.add("\n");
  render_call_line(words, facts, line);
}

}  // namespace

void open_call_log() {
  const auto directory = named_directory();
  if (!directory) return;
  // The path is formed in the line's storage, which the line takes over once the log is open:
  // one page of memory fewer for every run to touch.
  const scratch::Lease line_storage(Use::log_line);
  if (!join_path(*directory, kCallLogName, line_storage.bytes())) return;
  platform::File log;
  if (platform::open_for_append(line_storage.data(), log).ok()) {
    log_state.handle = log.release();
  }
}

InputWatcher call_log_watcher() {
  if (log_state.handle == platform::File::kNone) return {};
  return {[](void* kept, std::string_view bytes) { static_cast<KeptInput*>(kept)->feed(bytes); },
          &kept_input};
}

void keep_call_for_end(const ArgList& words, const CallFacts& facts) {
  kept_words = &words;
  kept_facts = facts;
  log_state.call_kept = 1;
}

void record_kept_call() {
  if (log_state.call_kept) (void)record_call(*kept_words, kept_facts);
}

platform::Result record_call(const ArgList& words, const CallFacts& facts) {
  log_state.call_kept = 0;
  if (log_state.handle == platform::File::kNone) return {};
  platform::File log(std::exchange(log_state.handle, platform::File::kNone));
  const scratch::Lease line_storage(Use::log_line);
  read_what_is_asked(line_storage.bytes());
  // Everything the line holds is known by now (a `send` has read its input to the end), so the
  // lock is held only while the line is rendered and written.
  platform::AppendLock lock;
  if (const auto locked = platform::lock_for_append(log, lock); !locked.ok()) return locked;
  {
    TextSink line(append_chunk, &log, line_storage.bytes());
    // A run cut short in its write (a full disk, a file-size limit, a kill) leaves part of a
    // line without its line feed: this line starts on a line of its own rather than finish
    // that one. A log that cannot tell (one that may only be appended to) has the line begun
    // as it is.
    char last = '\n';
    (void)platform::last_byte(log, last);
    if (last != '\n') line.add("\n");
    render_call_line(words, facts, line);
  }
  if (facts.refused || directory_beside_program()) {
    keep_flagged(words, facts, line_storage.data());
  }
  return {};
}

void describe_unlocked_log(platform::Result failed, TextSink& out) {
  // The path again, in the line's storage, which the line is done with.
  const auto directory = named_directory();
  const scratch::Lease line_storage(Use::log_line);
  if (directory && join_path(*directory, kCallLogName, line_storage.bytes())) {
    out.add(std::string_view(line_storage.data()));
    out.add(": ");
  }
  out.add("cannot lock the call log: ");
  out.add(failed.step);
  out.add(": ");
  char reason[256];
  out.add({reason, platform::describe_error(failed.code, reason)});
}

}  // namespace stub_vop
