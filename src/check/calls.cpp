// The call log judged, with the program's record beside it and the companion's memory of it.
#include "check/calls.hpp"

#include <cstring>

#include "check/json_scan.hpp"
#include "check/kept_names.hpp"
#include "handshake/answer_count.hpp"
#include "handshake/handshake.hpp"
#include "platform/path.hpp"
#include "platform/platform.hpp"
#include "platform/survey.hpp"
#include "text/decimal.hpp"

namespace stub_vop::check {
namespace {

constexpr std::string_view kCallLogName = "calls.jsonl";
constexpr std::string_view kFlaggedName = "flagged.jsonl";
constexpr std::string_view kStateTemporaryEnd = ".tmp";

// A run appends under the log's lock and lets it go at once; one that holds it longer is
// stopped, and the log is not judged rather than waited for.
constexpr std::int64_t kLockWaitMs = 5000;

// The whole log and the whole record, read at once. Zero-filled, so they cost nothing until a
// log that long is read.
char log_bytes[64 * 1024 * 1024];
char record_bytes[8 * 1024 * 1024];
char state_bytes[64 * 1024];
char state_text[64 * 1024];
char log_path[platform::kMaxPath + 32];
char state_directory[platform::kMaxPath + 16];
char state_path[platform::kMaxPath + 64];
char temporary_path[platform::kMaxPath + 64];

// FNV-1a, for the bytes of the log seen before and for the lines that the record holds.
std::uint64_t hash_of(std::string_view bytes) {
  std::uint64_t hash = 0xcbf29ce484222325ull;
  for (const char c : bytes) hash = (hash ^ static_cast<unsigned char>(c)) * 0x100000001b3ull;
  return hash;
}

// The log as it was seen, and as it is.
struct LogState {
  bool present = false;
  std::uint64_t identity = 0;
  std::uint64_t size = 0;
  std::uint64_t hash = 0;  // of its bytes
};

struct Log {
  LogState state;
  bool not_regular = false;  // something else is at its name
  std::string_view bytes;
};

// The companion's memory: the log as last seen, and the changes noted so far, one a line
// ("change <kind> <message>").
struct Memory {
  bool known = false;
  LogState seen;
  std::uint64_t removed_runs = 0;  // run files taken away so far
  std::string_view changes;
};

// The next word of `rest` up to a space, taken off it.
std::string_view take_word(std::string_view& rest) {
  const std::size_t space = rest.find(' ');
  const std::size_t length = space == std::string_view::npos ? rest.size() : space;
  const std::string_view word(rest.data(), length);
  rest.remove_prefix(space == std::string_view::npos ? rest.size() : space + 1);
  return word;
}

std::string_view take_line(std::string_view& rest) {
  const std::size_t end = rest.find('\n');
  const std::size_t length = end == std::string_view::npos ? rest.size() : end;
  const std::string_view line(rest.data(), length);
  rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  return line;
}

Memory read_memory() {
  Memory memory;
  platform::FileRead read;
  if (!platform::read_regular_file(state_path, state_bytes, read).ok() ||
      read.size == sizeof(state_bytes)) {
    return memory;
  }
  std::string_view rest(state_bytes, read.size);
  const char* changes = nullptr;
  while (!rest.empty()) {
    const char* start = rest.data();
    std::string_view line = take_line(rest);
    const std::string_view key = take_word(line);
    if (key == "log") {
      memory.known = true;
      const std::string_view identity = take_word(line);
      const std::optional<std::uint64_t> size = read_decimal(take_word(line), 19);
      const std::string_view hash = take_word(line);
      memory.seen.present =
          read_hex16(identity, memory.seen.identity) && size && read_hex16(hash, memory.seen.hash);
      memory.seen.size = size.value_or(0);
    } else if (key == "absent") {
      memory.known = true;
    } else if (key == "removed-runs") {
      memory.removed_runs = read_decimal(take_word(line), 19).value_or(0);
    } else if (key == "change" && changes == nullptr) {
      changes = start;
    }
  }
  if (changes != nullptr) {
    memory.changes = {changes, static_cast<std::size_t>(state_bytes + read.size - changes)};
  }
  return memory;
}

// What the log is now. False when it cannot be read whole (the reason is reported).
bool read_log(Log& log, Report& report) {
  platform::File file;
  platform::EntryKind kind = platform::EntryKind::nothing;
  if (const auto opened = platform::open_to_read(log_path, file, kind); !opened.ok()) {
    report.not_judged("the call log cannot be opened");
    return false;
  }
  if (!file.is_open()) {
    log.not_regular = kind != platform::EntryKind::nothing;
    return true;
  }
  // Between two runs' appends: runs take the log's lock for their look at its end and their
  // line, and a shared lock keeps them out while it is read.
  const std::int64_t deadline = platform::monotonic_ms() + kLockWaitMs;
  for (;;) {
    bool taken = false;
    // Where the file system has no locks, the log is read as it is.
    if (!platform::try_shared_lock(file, taken).ok() || taken) break;
    if (platform::monotonic_ms() > deadline) {
      report.not_judged("a run has held the call log's lock for 5 s (is it stopped?)");
      return false;
    }
    platform::pause_thread(Duration::from_milliseconds(10));
  }
  platform::FileFacts facts;
  bool whole = platform::facts_of(file, facts).ok();
  std::size_t size = 0;
  while (whole && size < sizeof(log_bytes)) {
    std::size_t got = 0;
    if (!platform::read_at(file, size, {log_bytes + size, sizeof(log_bytes) - size}, got).ok()) {
      whole = false;
    } else if (got == 0) {
      break;
    }
    size += got;
  }
  (void)file.close();
  if (!whole) {
    report.not_judged("the call log cannot be read");
    return false;
  }
  if (size == sizeof(log_bytes)) {
    report.not_judged("the call log is larger than 64 MiB");
    return false;
  }
  log.bytes = {log_bytes, size};
  log.state = {true, facts.identity, size, hash_of(log.bytes)};
  return true;
}

// How the log differs from what was seen of it: the change's kind, and its message; an empty
// kind when it goes on from there. A log made where there was none turns the log on.
std::string_view compare(const Memory& memory, const Log& log, Message& message) {
  if (!memory.known) return {};
  const LogState& seen = memory.seen;
  const LogState& now = log.state;
  message.add("the call log ").add(log_path);
  if (!now.present) {
    if (!seen.present) return {};
    message.add(log.not_regular ? " is no longer a regular file" : " was removed");
    return log.not_regular ? "not_regular" : "removed";
  }
  if (!seen.present) return {};
  if (now.identity != seen.identity) {
    message.add(" was replaced by another file");
    return "replaced";
  }
  if (now.size < seen.size) {
    message.add(" was cut back to ").add_number(now.size).add(" bytes from ").add_number(seen.size);
    return "cut_back";
  }
  if (hash_of({log.bytes.data(), static_cast<std::size_t>(seen.size)}) != seen.hash) {
    message.add(" was rewritten: its first ")
        .add_number(seen.size)
        .add(" bytes are not those seen before");
    return "rewritten";
  }
  return {};
}

// The memory of the log as it is now and of every change noted, `added` among them.
void remember(const Memory& memory, const Log& log, std::string_view kind, std::string_view message,
              std::uint64_t removed_runs) {
  if (keep_state_directory(state_directory).problem != CountError::Problem::none) return;
  std::size_t size = 0;
  auto add = [&](std::string_view text) {
    if (text.empty() || text.size() > sizeof(state_text) - size) return;
    std::memcpy(state_text + size, text.data(), text.size());
    size += text.size();
  };
  char hex[16];
  char digits[24];
  if (log.state.present) {
    add("log ");
    add({hex, format_hex16(log.state.identity, hex)});
    add(" ");
    add({digits, format_decimal(log.state.size, digits)});
    add(" ");
    add({hex, format_hex16(log.state.hash, hex)});
    add("\n");
  } else {
    add("absent\n");
  }
  if (removed_runs != 0) {
    add("removed-runs ");
    add({digits, format_decimal(removed_runs, digits)});
    add("\n");
  }
  add(memory.changes);
  if (!kind.empty()) {
    add("change ");
    add(kind);
    add(" ");
    // A message is one line.
    for (const char c : message) add(c == '\n' ? std::string_view(" ") : std::string_view(&c, 1));
    add("\n");
  }
  (void)platform::replace_file(state_path, temporary_path, {state_text, size});
}

bool form_paths(std::string_view directory) {
  const std::size_t length = kStateTemporaryEnd.size();
  if (!join_path(directory, kCallLogName, log_path) ||
      !join_path(directory, kStateDirectory, state_directory) ||
      !join_path(state_directory, kCheckStateName, state_path)) {
    return false;
  }
  const std::size_t path_length = std::strlen(state_path);
  if (path_length + length >= sizeof(temporary_path)) return false;
  std::memcpy(temporary_path, state_path, path_length);
  std::memcpy(temporary_path + path_length, kStateTemporaryEnd.data(), length);
  temporary_path[path_length + length] = '\0';
  return true;
}

// The lines that refused and cleared runs have in the log, by their hash, as many as there are
// of each.
struct Counted {
  std::uint64_t hash = 0;
  std::uint32_t count = 0;  // of those lines not yet matched by the record
  bool taken = false;
};
constexpr std::size_t kSlots = 1 << 17;
constinit Counted flagged_lines[kSlots];
std::size_t flagged_count = 0;

// The log's lines that name a fault file, by its name, as judge_calls last read them; and
// whether the log can be held to them.
struct Faulted {
  char name[40] = {};
  std::size_t size = 0;
  std::uint64_t lines = 0;
};
constinit Faulted faulted[16];
std::size_t faulted_count = 0;
std::uint64_t unreadable_lines = 0;
std::uint64_t unlogged_runs = 0;  // runs that may have died before their line
bool log_comparable = false;

void count_faulted(std::string_view value) {
  // A JSON string without escapes, as the program writes a fault file's name.
  if (value.size() < 2 || value.front() != '"' || value.back() != '"') return;
  const std::string_view name = value.substr(1, value.size() - 2);
  for (std::size_t i = 0; i < faulted_count; ++i) {
    if (std::string_view(faulted[i].name, faulted[i].size) == name) {
      ++faulted[i].lines;
      return;
    }
  }
  if (faulted_count == std::size(faulted) || name.size() > sizeof(Faulted::name)) return;
  Faulted& added = faulted[faulted_count++];
  std::memcpy(added.name, name.data(), name.size());
  added.size = name.size();
  added.lines = 1;
}

Counted& slot_of(std::uint64_t hash) {
  std::size_t at = static_cast<std::size_t>(hash) & (kSlots - 1);
  while (flagged_lines[at].taken && flagged_lines[at].hash != hash) {
    at = (at + 1) & (kSlots - 1);
  }
  return flagged_lines[at];
}

// A refused or cleared run, from the log's line `number` or, for 0, from the record.
void report_flagged(const JsonObject& call, std::size_t number, Report& report) {
  const std::string_view args = call.find("args").value_or("null");
  for (const bool refused : {true, false}) {
    if (!call.is_true(refused ? "refused" : "env_cleared")) continue;
    Message message;
    if (refused) {
      message.add("vop refused a run: ")
          .add(args)
          .add(
              " (its words match no command, or its command's fault file is wrong: the run's "
              "standard error says which)");
    } else {
      message.add("a run's environment held no ")
          .add(kDirectoryVariable)
          .add(": ")
          .add(args)
          .add(
              " (the client cleared it, and the run found the test's directory only through "
              "stub-vop.dir beside vop)");
    }
    if (number == 0) message.add("; the call log lost its line, the program's record kept it");
    TextSink& out = report.finding(refused ? Kind::refused : Kind::env_cleared, message.text());
    add_raw_member(out, "args", args);
    if (number != 0) {
      add_member(out, "line", static_cast<std::uint64_t>(number));
    } else {
      add_member(out, "from", std::string_view("record"));
    }
    report.close_finding();
  }
}

void report_damage(std::size_t number, bool cut, Report& report) {
  Message message;
  message.add("the call log's line ").add_number(number);
  message.add(cut ? " is cut, with no line feed" : " is not a call-log object");
  message.add(": a run was cut short in its write, or the log was written by another hand");
  TextSink& out = report.finding(Kind::log_damaged, message.text());
  add_member(out, "line", static_cast<std::uint64_t>(number));
  add_member(out, "damage", cut ? std::string_view("cut") : std::string_view("not_an_object"));
  report.close_finding();
}

void report_change(std::string_view kind, std::string_view message, Report& report) {
  TextSink& out = report.finding(Kind::log_changed, message);
  add_member(out, "change", kind);
  report.close_finding();
}

}  // namespace

void note_calls(std::string_view directory, Report& report) {
  if (!form_paths(directory)) return;
  const Memory memory = read_memory();
  Log log;
  // A log that cannot be read now is looked at again at the test's end.
  if (!read_log(log, report)) return;
  Message message;
  const std::string_view kind = compare(memory, log, message);
  remember(memory, log, kind, message.text(), memory.removed_runs);
}

void judge_calls(std::string_view directory, const RunFiles& runs, Report& report) {
  if (!form_paths(directory)) {
    report.not_judged("the directory's path is too long");
    return;
  }
  const Memory memory = read_memory();
  // The record before the log: a run adds to it only once its log line is in, so each line
  // read here is in the log unless the log lost it.
  std::string_view record;
  char record_path[platform::kMaxPath + 64];
  if (join_path(state_directory, kFlaggedName, record_path)) {
    platform::FileRead read;
    if (platform::read_regular_file(record_path, record_bytes, read).ok()) {
      if (read.size == sizeof(record_bytes)) {
        report.not_judged("the record of refused runs is larger than 8 MiB");
        return;
      }
      record = {record_bytes, read.size};
    }
  }
  Log log;
  if (!read_log(log, report)) return;
  Message message;
  const std::string_view kind = compare(memory, log, message);
  const std::uint64_t removed_runs = memory.removed_runs + runs.removed;
  remember(memory, log, kind, message.text(), removed_runs);
  // Every change noted since the test began, the one just found last.
  std::string_view changes = memory.changes;
  while (!changes.empty()) {
    std::string_view line = take_line(changes);
    if (take_word(line) != "change") continue;
    const std::string_view noted = take_word(line);
    report_change(noted, line, report);
  }
  if (!kind.empty()) report_change(kind, message.text(), report);
  faulted_count = 0;
  // Those found now, and those taken away before.
  unlogged_runs = runs.found - runs.removed + removed_runs;
  unreadable_lines = 0;
  log_comparable = memory.known && memory.seen.present && log.state.present &&
                   memory.changes.empty() && kind.empty();
  // The log's lines, each whole and an object; its refused and cleared runs.
  // The table starts empty, as the companion judges once a run.
  flagged_count = 0;
  std::string_view rest = log.bytes;
  std::size_t number = 0;
  while (!rest.empty()) {
    ++number;
    const bool whole = rest.find('\n') != std::string_view::npos;
    const std::string_view line = take_line(rest);
    if (!whole) {
      report_damage(number, true, report);
      ++unreadable_lines;
      break;
    }
    JsonObject call;
    if (!call.read(line) || !call.find("args")) {
      report_damage(number, false, report);
      ++unreadable_lines;
      continue;
    }
    if (const auto fault = call.find("fault")) count_faulted(*fault);
    if (!call.is_true("refused") && !call.is_true("env_cleared")) continue;
    report_flagged(call, number, report);
    if (flagged_count + 1 == kSlots) {
      report.not_judged("more refused runs than the companion can hold");
      return;
    }
    const std::uint64_t hash = hash_of(line);
    Counted& slot = slot_of(hash);
    if (!slot.taken) ++flagged_count;
    slot = {hash, slot.count + 1, true};
  }
  // The record's lines that the log no longer has.
  std::uint64_t lost = 0;
  while (!record.empty()) {
    const bool whole = record.find('\n') != std::string_view::npos;
    const std::string_view line = take_line(record);
    // A line still being written, or the part of one that a kill cut.
    JsonObject call;
    if (!whole || !call.read(line)) continue;
    Counted& slot = slot_of(hash_of(line));
    if (slot.count != 0) {
      --slot.count;
      continue;
    }
    ++lost;
    report_flagged(call, 0, report);
  }
  if (lost != 0) {
    Message lost_message;
    lost_message.add("the call log ").add(log_path).add(" lost ").add_number(lost);
    lost_message.add(lost == 1 ? " line" : " lines")
        .add(
            " of refused or cleared runs, which the program's own record kept: it was cut, "
            "emptied or replaced");
    report_change("lost_lines", lost_message.text(), report);
  }
}

void judge_faulted_lines(std::string_view name, std::uint64_t taken, Report& report) {
  if (!log_comparable || taken == 0) return;
  std::uint64_t lines = unreadable_lines + unlogged_runs;
  for (std::size_t i = 0; i < faulted_count; ++i) {
    if (std::string_view(faulted[i].name, faulted[i].size) == name) lines += faulted[i].lines;
  }
  if (lines >= taken) return;
  Message message;
  message.add("the call log ").add(log_path).add(" holds ");
  const std::uint64_t logged = lines - unreadable_lines - unlogged_runs;
  message.add_number(logged).add(logged == 1 ? " line" : " lines").add(" of runs answered by ");
  message.add(name).add(", where the runs' own counts show ").add_number(taken);
  message.add(taken == 1 ? " answer" : " answers").add(" taken: it was cut, emptied or replaced");
  report_change("lost_lines", message.text(), report);
}

}  // namespace stub_vop::check
