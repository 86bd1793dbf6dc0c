// The live runs of a directory, listed and ended by their files.
#include "check/runs.hpp"

#include <cstring>

#include "check/json_scan.hpp"
#include "handshake/answer_count.hpp"
#include "platform/path.hpp"
#include "platform/platform.hpp"
#include "platform/survey.hpp"

namespace stub_vop::check {
namespace {

constexpr std::string_view kRunPrefix = "run-";
// After the force, the system ends a process at once; this only bounds a wait for a file
// system that is slow to tell.
constexpr std::int64_t kForceWaitMs = 5000;

struct RunName {
  char name[48] = {};
  std::size_t size = 0;
  std::uint64_t pid = 0;
};
constexpr std::size_t kMaxRuns = 4096;
constinit RunName runs[kMaxRuns];
std::size_t run_count = 0;
bool too_many_runs = false;

char state_path[platform::kMaxPath + 16];
char run_path[platform::kMaxPath + 64];
// A run's file: its line, at most 128 KiB of words and its pid.
char content[160 * 1024];

// "run-<pid>-<16 hex digits>"; any other name (a temporary a killed run left) is no run.
bool read_run_name(std::string_view entry, std::uint64_t& pid) {
  if (!entry.starts_with(kRunPrefix) || entry.size() > sizeof(RunName::name)) return false;
  std::size_t at = kRunPrefix.size();
  pid = 0;
  const std::size_t digits_start = at;
  while (at < entry.size() && entry[at] >= '0' && entry[at] <= '9' && at - digits_start < 19) {
    pid = pid * 10 + static_cast<std::uint64_t>(entry[at] - '0');
    ++at;
  }
  if (at == digits_start || at == entry.size() || entry[at] != '-') return false;
  ++at;
  if (entry.size() - at != 16) return false;
  for (; at < entry.size(); ++at) {
    const char c = entry[at];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

void see_run(void*, std::string_view entry) {
  std::uint64_t pid = 0;
  if (!read_run_name(entry, pid)) return;
  if (run_count == kMaxRuns) {
    too_many_runs = true;
    return;
  }
  RunName& run = runs[run_count++];
  std::memcpy(run.name, entry.data(), entry.size());
  run.size = entry.size();
  run.pid = pid;
}

// Waits until the run's file says that its run has ended, or the time is up.
bool await_end(std::int64_t wait_ms) {
  const std::int64_t deadline = platform::monotonic_ms() + wait_ms;
  for (;;) {
    platform::RunFileState state;
    if (!platform::look_at_run_file(run_path, state).ok()) return false;
    if (state != platform::RunFileState::alive) return true;
    if (platform::monotonic_ms() >= deadline) return false;
    platform::pause_thread(Duration::from_milliseconds(10));
  }
}

// How an end went.
enum class Ended { asked, forced, by_itself, not_ended };

// "open: Permission denied"
template <typename Text>
void add_failure(Text& message, const platform::Result& failure) {
  char reason[256];
  message.add(failure.step != nullptr ? failure.step : "step").add(": ");
  message.add({reason, platform::describe_error(failure.code, reason)});
}

// What a run's file says: its words (as their JSON text, or null), the pid namespace it names.
struct Told {
  std::string_view args = "null";
  std::uint64_t pid_namespace = 0;
  std::int64_t age_ms = 0;
};

void add_run(Message& message, std::uint64_t pid, const Told& told) {
  message.add(told.args).add(" (pid ").add_number(pid).add(", alive ");
  const std::uint64_t age = told.age_ms > 0 ? static_cast<std::uint64_t>(told.age_ms) : 0;
  message.add_number(age / 1000).add(".").add_number(age % 1000 / 100).add(" s)");
}

void report_unreachable(std::uint64_t pid, const Told& told, const ShortText& why, Report& report) {
  Message message;
  message.add("a run of vop is alive that cannot be reached exactly: ");
  add_run(message, pid, told);
  message.add(": ").add(why.text()).add("; it was not signalled");
  TextSink& out = report.finding(Kind::unreachable, message.text());
  add_member(out, "pid", pid);
  add_raw_member(out, "args", told.args);
  add_member(out, "age_ms", static_cast<std::uint64_t>(told.age_ms > 0 ? told.age_ms : 0));
  add_member(out, "why", why.text());
  report.close_finding();
}

}  // namespace

RunFiles judge_runs(const Options& options, std::string_view directory, Report& report) {
  run_count = 0;
  too_many_runs = false;
  RunFiles files;
  if (!join_path(directory, kStateDirectory, state_path)) return files;
  platform::list_directory(state_path, see_run, nullptr);
  if (too_many_runs) report.not_judged("more run files than the companion can hold (4096)");
  const std::uint64_t own_namespace = platform::pid_namespace();
  const std::int64_t now = platform::clock_ms();
  for (std::size_t i = 0; i < run_count; ++i) {
    const RunName& run = runs[i];
    if (!join_path(state_path, {run.name, run.size}, run_path)) continue;
    Told told;
    // What it says, read before its state: a file that goes meanwhile was a run that ended.
    platform::File file;
    platform::EntryKind kind;
    platform::FileFacts facts;
    JsonObject line;
    if (platform::open_to_read(run_path, file, kind).ok() && file.is_open()) {
      std::size_t got = 0;
      if (platform::read_at(file, 0, content, got).ok() && got < sizeof(content) &&
          line.read({content, got})) {
        told.args = line.find("args").value_or("null");
        told.pid_namespace = line.number("pid_ns").value_or(0);
      }
      if (platform::facts_of(file, facts).ok()) told.age_ms = now - facts.written_ms;
      (void)file.close();
    }
    platform::RunFileState state = platform::RunFileState::gone;
    const platform::Result looked = platform::look_at_run_file(run_path, state);
    if (looked.ok() && state == platform::RunFileState::gone) continue;
    if (looked.ok() && state == platform::RunFileState::ended) {
      // Its run has ended: the file is left for whoever looks, and a reader may take it away.
      if (options.end && platform::remove_file(run_path).ok()) ++files.removed;
      continue;
    }
    ShortText why;
    if (!looked.ok()) {
      why.add("its file cannot be looked at here (");
      add_failure(why, looked);
      why.add(")");
      report_unreachable(run.pid, told, why, report);
      continue;
    }
    // Its pid names it only in the pid namespace it was started in. Where neither side can
    // tell its namespace (a system without them), every process sees every other by one pid.
    if (told.pid_namespace != own_namespace) {
      if (told.pid_namespace == 0) {
        why.add("its file does not say which pid namespace its pid belongs to");
      } else if (own_namespace == 0) {
        why.add("its file names a pid namespace, and the companion cannot tell its own here");
      } else {
        why.add("it runs in another pid namespace, where its pid names another process than here");
      }
      report_unreachable(run.pid, told, why, report);
      continue;
    }
    bool own = false;
    for (std::size_t k = 0; k < options.own_count; ++k) own = own || options.own[k] == run.pid;
    Ended ended = Ended::not_ended;
    platform::Result end_failure;
    if (options.end) {
      // The process is named first, then the lock looked at once more: a run that still holds
      // it is the process named.
      platform::Process process;
      if (const platform::Result opened = platform::open_process(run.pid, process); !opened.ok()) {
        if (opened.is(platform::Result::Outcome::absent)) {
          why.add("no process has its pid here, though its file is held");
        } else {
          why.add("its process cannot be opened (");
          add_failure(why, opened);
          why.add(")");
        }
        report_unreachable(run.pid, told, why, report);
        continue;
      }
      platform::RunFileState again = platform::RunFileState::gone;
      if (!platform::look_at_run_file(run_path, again).ok() ||
          again != platform::RunFileState::alive) {
        ended = Ended::by_itself;
      } else {
        if (platform::asks_before_forcing() &&
            platform::end_process(process, platform::Ending::ask).ok() &&
            await_end(static_cast<std::int64_t>(options.grace_ms))) {
          ended = Ended::asked;
        }
        if (ended == Ended::not_ended) {
          end_failure = platform::end_process(process, platform::Ending::force);
          if (end_failure.ok() && await_end(kForceWaitMs)) ended = Ended::forced;
        }
      }
      (void)process.handle.close();
      if (ended != Ended::not_ended && platform::remove_file(run_path).ok()) ++files.removed;
    }
    Message message;
    message.add(own ? "a run that the harness started was left running: "
                    : "vop was left running: ");
    add_run(message, run.pid, told);
    if (options.end) {
      switch (ended) {
        case Ended::asked:
          message.add(", ended when asked");
          break;
        case Ended::forced:
          message.add(platform::asks_before_forcing()
                          ? ", ended by force after it did not end when asked"
                          : ", ended by force, the one way to end it here");
          break;
        case Ended::by_itself:
          message.add(", ended by itself meanwhile");
          break;
        case Ended::not_ended:
          message.add(", and could not be ended");
          if (!end_failure.ok()) {
            message.add(" (");
            add_failure(message, end_failure);
            message.add(")");
          }
          break;
      }
    }
    TextSink& out = report.finding(Kind::alive, message.text(), own);
    add_member(out, "pid", run.pid);
    add_raw_member(out, "args", told.args);
    add_member(out, "age_ms", static_cast<std::uint64_t>(told.age_ms > 0 ? told.age_ms : 0));
    if (own) add_flag(out, "own", true);
    if (options.end) {
      add_flag(out, "ended", ended != Ended::not_ended);
      add_flag(out, "forced", ended == Ended::forced);
    }
    report.close_finding();
  }
  files.found = run_count;
  return files;
}

}  // namespace stub_vop::check
