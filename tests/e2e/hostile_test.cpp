// Hostile and unlucky environments: a file-size limit, a kill half-way through the record,
// input left non-blocking, sleeps that a sandbox refuses, a standard stream open for the wrong
// direction. Nothing is lost, nothing floods, every failure is reported.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include "support/child.hpp"
#include "support/lines.hpp"
#include "support/replies.hpp"
#include "support/temp_dir.hpp"
#include "support/trace.hpp"

namespace stub_vop::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::vector<std::string> kPoll = {"api", "--adapter", "mobile", "poll", "x"};
const std::vector<std::string> kFollow = {"endpoint", "digest", "7", "--follow", "--json"};

std::vector<std::string> shell(const std::string& script) {
  return {"sh", "-c", script, "sh"};
}

// The message line of a failure report (its second line).
std::string message_line(const std::string& report) {
  const auto first = report.find('\n');
  if (first == std::string::npos) return "";
  return report.substr(first + 1, report.find('\n', first + 1) - first - 1);
}

TEST(Hostile, WriteBeyondTheFileSizeLimitIsReported) {
  TempDir dir;
  dir.write("out", "");
  Options options;
  options.wrapper = shell("ulimit -f 0 && exec \"$@\"");
  options.output = Options::Output::path;
  options.output_path = (dir / "out").string();
  const Result result = run({"endpoint", "list", "--json", "--show-all"}, options);
  EXPECT_EQ(result.signal, 0);
  EXPECT_EQ(result.status, 101);
  EXPECT_EQ(message_line(result.err), "failed printing to stdout: File too large (os error 27)");
}

// A record that cannot be made at all leaves the directory armed, and the poll silent.
struct RecordLimit {
  std::string name;
  std::string limit;
};

class RecordThatCannotBeMade : public ::testing::TestWithParam<RecordLimit> {};

TEST_P(RecordThatCannotBeMade, LeavesTheDirectoryArmed) {
  const std::string& limit = GetParam().limit;
  if (limit == "ulimit -n 3" && emulated()) {
    GTEST_SKIP() << "the emulator needs descriptors of its own before the program even starts";
  }
  TempDir dir;
  dir.write("emit-event", "");
  dir.write("calls.jsonl", "");
  Options options;
  options.wrapper = shell(limit + " && exec \"$@\"");
  options.env["STUB_VOP_DIR"] = dir.path().string();
  const Result limited = run(kPoll, options);
  if (limited.err.find("error while loading shared libraries") != std::string::npos) {
    GTEST_SKIP() << "this build of the program is linked dynamically (sanitizers) and cannot "
                    "even be loaded under "
                 << limit;
  }
  EXPECT_EQ(limited.signal, 0);
  EXPECT_EQ(limited.status, 0);
  EXPECT_EQ(limited.out, "");
  EXPECT_EQ(limited.err, "");
  EXPECT_FALSE(dir.has("event-emitted"));
  EXPECT_EQ(dir.read("calls.jsonl"), "");

  options.wrapper.clear();
  EXPECT_EQ(run(kPoll, options).out, kEvent);
  EXPECT_EQ(dir.read("event-emitted"), "1");
}

INSTANTIATE_TEST_SUITE_P(Hostile, RecordThatCannotBeMade,
                         ::testing::Values(RecordLimit{"NoFileSize", "ulimit -f 0"},
                                           RecordLimit{"NoDescriptorLeft", "ulimit -n 3"}),
                         [](const auto& info) { return info.param.name; });

// A poll run in a fresh handshake directory under a fault, and what it left. The run happens
// in a shell that can first mount a small file system there and fill it (in a mount namespace
// of its own, so nothing outlives it), and that reads the directory before the namespace goes.
struct Aftermath {
  int status = -1;  // the shell's: 128 + the signal when the poll was killed
  std::string out;
  std::string entries;  // the directory's entries, one a line
  std::optional<std::string> record;
  std::string again;  // what the follow-up printed
  std::string entries_after;
  std::optional<std::string> record_after;
};

enum class Disk { roomy, full };

const char kScenario[] = R"(
m=$1 o=$2 disk=$3 follow=$4; shift 4
if [ "$disk" = full ]; then mount -t tmpfs -o size=128k tmpfs "$m" || exit 77; fi
mkdir "$m/h" && : >"$m/h/emit-event" || exit 78
if [ "$disk" = full ]; then cat /dev/zero >"$m/fill" 2>/dev/null; fi
export STUB_VOP_DIR="$m/h"
"$@" >"$o/out" 2>/dev/null; echo $? >"$o/status"
ls -A "$m/h" >"$o/entries"
if [ -e "$m/h/event-emitted" ]; then cat "$m/h/event-emitted" >"$o/record"; fi
rm -f "$m/fill"
eval "$follow" >"$o/again" 2>&1
ls -A "$m/h" >"$o/entries-after"
if [ -e "$m/h/event-emitted" ]; then cat "$m/h/event-emitted" >"$o/record-after"; fi
)";

std::string quoted(const std::vector<std::string>& words) {
  std::string text;
  for (const std::string& word : words) text += " '" + word + "'";
  return text;
}

std::vector<std::string> poll_command(const std::vector<std::string>& strace) {
  std::vector<std::string> command = strace;
  command.push_back(binary_path());
  command.insert(command.end(), kPoll.begin(), kPoll.end());
  return command;
}

bool mounts_allowed() {
  TempDir dir;
  const std::string probe =
      "unshare -rm sh -c 'mount -t tmpfs tmpfs \"$0\"' '" + dir.path().string() + "' 2>/dev/null";
  return std::system(probe.c_str()) == 0;
}

// Runs `traced` (a poll under strace) and then `follow` (shell text), as told above.
Aftermath poll_under(Disk disk, const std::vector<std::string>& traced, const std::string& follow) {
  TempDir mount_point, results;
  Options options;
  options.wrapper = {"sh",
                     "-c",
                     kScenario,
                     "sh",
                     mount_point.path().string(),
                     results.path().string(),
                     disk == Disk::full ? "full" : "roomy",
                     follow};
  if (disk == Disk::full) options.wrapper.insert(options.wrapper.begin(), {"unshare", "-rm"});
  options.wrapper.insert(options.wrapper.end(), traced.begin(), traced.end() - kPoll.size() - 1);
  const Result shell_run = run(kPoll, options);
  EXPECT_EQ(shell_run.status, 0) << shell_run.err;
  Aftermath after;
  after.status = std::atoi(results.read("status").c_str());
  after.out = results.read("out");
  after.entries = results.read("entries");
  after.again = results.read("again");
  after.entries_after = results.read("entries-after");
  if (results.has("record")) after.record = results.read("record");
  if (results.has("record-after")) after.record_after = results.read("record-after");
  return after;
}

// True when the call is a write to standard output: the event line.
bool writes_stdout(const TracedCall& call) {
  return call.line.rfind("write(1,", 0) == 0;
}

// Every call the poll made from its first look at the handshake directory on.
std::vector<TracedCall> calls_of(Disk disk, const std::vector<std::string>& strace_options) {
  TempDir trace;
  const std::string log = (trace / "log").string();
  std::vector<std::string> strace = {"strace", "-qq", "-o", log};
  strace.insert(strace.end(), strace_options.begin(), strace_options.end());
  poll_under(disk, poll_command(strace), "true");
  std::vector<TracedCall> calls;
  for (const TracedCall& call : traced_calls(trace.read("log"))) {
    if (calls.empty() && call.line.find("/h/") == std::string::npos) continue;
    if (call.name != "exit_group" && call.name != "exit") calls.push_back(call);
#ifdef STUB_VOP_SANITIZED
    // What follows the line is the sanitizer's own ending, which ends the run with its own
    // status when a call fails.
    if (writes_stdout(call)) break;
#endif
  }
  return calls;
}

const std::string kDirectoryAfterAPoll = "emit-event\nevent-emitted\n";

// The entries of a directory listing, without the named temporary that a poll leaves behind
// where there are no unnamed files (every POSIX system but Linux, and the portable build here)
// when it ends before it lets go of it (killed, or with the failure report) or cannot remove
// it: the next poll that makes a record removes it.
std::string without_left_temporary(const std::string& entries, bool left) {
  if (STUB_VOP_LINUX_EXTRAS || !left) return entries;
  std::string kept;
  for (const std::string& line : lines_of(entries)) {
    const bool temporary = line.size() == 13 + 1 + 16 + 4 && line.rfind("event-emitted.", 0) == 0 &&
                           line.ends_with(".tmp");
    if (!temporary) kept += line + "\n";
  }
  return kept;
}

// Whatever system call of the poll fails or is killed, the event is not lost: the record is
// absent (and the next poll fires) or complete, and the line is printed whenever the record
// exists, but for a kill at the very write of the line; nothing else is left in the directory.
void expect_no_event_lost(Disk disk, const std::vector<std::string>& background,
                          const std::vector<std::string>& faults) {
  const std::vector<TracedCall> calls = calls_of(disk, background);
  ASSERT_FALSE(calls.empty());
  // The follow-up runs with room on the disk and no fault.
  const std::vector<std::string> follow = poll_command({});
  for (const TracedCall& call : calls) {
    // The background fault already owns this call.
    if (!background.empty() && background.back().find("=" + call.name + ":") != std::string::npos)
      continue;
    for (const std::string& fault : faults) {
      SCOPED_TRACE(call.line + " given " + fault);
      std::vector<std::string> strace = {"strace",    "-qq", "-o",
                                         "/dev/null", "-e",  call.injection(fault)};
      strace.insert(strace.end(), background.begin(), background.end());
      const Aftermath after = poll_under(
          disk, poll_command(strace), "[ -e \"$STUB_VOP_DIR/event-emitted\" ] ||" + quoted(follow));
      const bool killed = after.status == 128 + SIGKILL;
      const bool left = killed || after.status == 101 || call.name == "unlink";
      // A look at the fault file that fails may hide one: the run is refused, the arming kept.
      if (call.line.find("/fault-poll") != std::string::npos && fault.rfind("error=", 0) == 0) {
        EXPECT_EQ(after.status, 2);
      } else {
        EXPECT_TRUE(after.status == 0 || after.status == 101 || killed) << after.status;
      }
      if (after.record) {
        EXPECT_EQ(*after.record, "1");
        EXPECT_EQ(without_left_temporary(after.entries, left), kDirectoryAfterAPoll);
        if (after.out.empty()) {
          EXPECT_TRUE(after.status == 101 || (killed && writes_stdout(call)))
              << "the record is there but the event line was never printed";
        }
        EXPECT_EQ(after.again, "");
      } else {
        EXPECT_EQ(without_left_temporary(after.entries, left), "emit-event\n");
        EXPECT_EQ(after.out, "");
        EXPECT_EQ(after.again, kEvent) << "the arming was spent without an event";
      }
      // A poll after the killed one that made the record has cleared its leftover.
      EXPECT_EQ(
          after.record ? without_left_temporary(after.entries_after, left) : after.entries_after,
          kDirectoryAfterAPoll);
      EXPECT_EQ(after.record_after, "1");
    }
  }
}

TEST(Hostile, NoEventIsLostWhereverThePollFailsOrIsKilled) {
  if (emulated() || !strace_works()) GTEST_SKIP() << "strace is missing or may not trace here";
  expect_no_event_lost(Disk::roomy, {}, {"signal=SIGKILL", "error=ENOSPC", "error=EIO"});
}

// A full disk: the temporary cannot be written, and a kill anywhere after that must not leave
// an empty record behind that spends the arming.
TEST(Hostile, NoEventIsLostOnAFullDiskWhereverThePollIsKilled) {
  if (emulated() || !strace_works()) GTEST_SKIP() << "strace is missing or may not trace here";
  if (mounts_allowed()) {
    expect_no_event_lost(Disk::full, {}, {"signal=SIGKILL"});
  } else {
    // No file system of our own here: every write of the poll is refused as a full disk would.
    expect_no_event_lost(Disk::roomy, {"-e", "inject=write:error=ENOSPC"}, {"signal=SIGKILL"});
  }
}

// Where files without a name cannot be had (refused here by injection), the temporary has a
// name of its own: one that a dead run with the same pid (pids wrap; in a pid namespace every
// poll is pid 1) cannot have taken, and temporaries that killed polls left are cleaned away,
// while one that a live poll holds stays, and so does every file that only looks like one.
TEST(Hostile, ANamedTemporaryCannotCollideAndStaleOnesAreRemoved) {
  if (emulated() || !strace_works()) GTEST_SKIP() << "strace is missing or may not trace here";
  TempDir dir;
  dir.write("emit-event", "");
  Options options;
  options.env["STUB_VOP_DIR"] = dir.path().string();
  // Which open asks for the unnamed file.
  TempDir trace;
  options.wrapper = {"strace", "-qq", "-o", (trace / "log").string()};
  ASSERT_EQ(run(kPoll, options).out, kEvent);
  fs::remove(dir / "event-emitted");
  std::vector<std::string> refuse_unnamed = {"strace", "-qq", "-o", "/dev/null"};
  const std::vector<TracedCall> calls = traced_calls(trace.read("log"));
  if (const TracedCall* unnamed = first_call_with(calls, "O_TMPFILE")) {
    refuse_unnamed.insert(refuse_unnamed.end(), {"-e", unnamed->injection("error=EOPNOTSUPP")});
  }
  // Leftovers of the program's own form go; a test's files that only look alike stay.
  const std::vector<std::string> stale = {"event-emitted.0123456789abcdef.tmp",
                                          "event-emitted.ffffffffffffffff.tmp"};
  for (const std::string& name : stale) dir.write(name, "1");
  const std::vector<std::string> look_alikes = {"event-emitted.backup.tmp",
                                                "event-emitted.1.tmp",
                                                "event-emitted.1-0123456789abcdef.tmp",
                                                "event-emitted.0123456789ABCDEF.tmp",
                                                "event-emitted.0123456789abcdef0.tmp",
                                                "event-emitted.0123456789abcde.tmp",
                                                "event-emitted.0123456789abcdef.tmp.x",
                                                "other.0123456789abcdef.tmp"};
  for (const std::string& name : look_alikes) dir.write(name, "the test's own");
  const std::string live = "event-emitted.00000000000000aa.tmp";
  dir.write(live, "");
  const int held = open((dir / live).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_EX), 0);
  options.wrapper = refuse_unnamed;
  EXPECT_EQ(run(kPoll, options).out, kEvent);
  close(held);
  EXPECT_EQ(dir.read("event-emitted"), "1");
  std::vector<std::string> expected = look_alikes;
  expected.insert(expected.end(), {"emit-event", "event-emitted", live});
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(dir.entries(), expected);
  for (const std::string& name : look_alikes) EXPECT_EQ(dir.read(name), "the test's own");
}

// The record's ways around a refusal, each made to happen by the tracer: where the unnamed
// file cannot be linked (no /proc, or links refused), a named temporary takes its place, never
// a record written in place; where nothing works, nothing is left and the arming stays.
TEST(Hostile, TheRecordsFallbacks) {
  if (emulated() || !strace_works()) GTEST_SKIP() << "strace is missing or may not trace here";
  if (!STUB_VOP_LINUX_EXTRAS) GTEST_SKIP() << "only Linux has unnamed files to fall back from";
  // Which open asks for the unnamed file, as strace counts calls for an injection.
  std::string unnamed_open;
  {
    TempDir dir, trace;
    dir.write("emit-event", "");
    Options options;
    options.env["STUB_VOP_DIR"] = dir.path().string();
    options.wrapper = {"strace", "-qq", "-o", (trace / "log").string()};
    ASSERT_EQ(run(kPoll, options).out, kEvent);
    const std::vector<TracedCall> calls = traced_calls(trace.read("log"));
    if (const TracedCall* unnamed = first_call_with(calls, "O_TMPFILE")) {
      unnamed_open = unnamed->injection("error=EACCES");
    }
  }
  ASSERT_FALSE(unnamed_open.empty()) << "no unnamed file was asked for";
  struct Case {
    std::string name;
    std::vector<std::string> injections;
    bool fires;
  };
  const Case cases[] = {
      // /proc is missing and the descriptor cannot be linked either.
      {"no way to link the unnamed file", {"inject=linkat:error=ENOENT:when=1..2"}, true},
      {"links refused for the unnamed file", {"inject=linkat:error=EPERM:when=1"}, true},
      // The unnamed file's content went in with the first write, the named one's with the
      // second: a full disk then leaves no record at all.
      {"links refused, then a full disk",
       {"inject=linkat:error=EPERM:when=1", "inject=write:error=ENOSPC:when=2"},
       false},
      // A directory that may not be written: no file of any kind can be made there.
      {"the unnamed file refused", {unnamed_open}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir, trace;
    dir.write("emit-event", "");
    Options options;
    options.env["STUB_VOP_DIR"] = dir.path().string();
    options.wrapper = {"strace", "-qq", "-o", (trace / "log").string()};
    for (const std::string& injection : c.injections) {
      options.wrapper.insert(options.wrapper.end(), {"-e", injection});
    }
    const Result result = run(kPoll, options);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, c.fires ? kEvent : "");
    if (c.fires) {
      EXPECT_EQ(dir.read("event-emitted"), "1");
      EXPECT_EQ(dir.entries(), (std::vector<std::string>{"emit-event", "event-emitted"}));
    } else {
      EXPECT_EQ(dir.entries(), std::vector<std::string>{"emit-event"});
      options.wrapper.clear();
      EXPECT_EQ(run(kPoll, options).out, kEvent) << "the arming was spent";
    }
    // Never the record written in place, where links exist.
    for (const std::string& line : lines_of(trace.read("log"))) {
      const bool creates_record = line.find("/event-emitted\"") != std::string::npos &&
                                  line.find("O_CREAT") != std::string::npos;
      EXPECT_FALSE(creates_record) << line;
    }
  }
}

// On a network file system a link that was made can report EEXIST (the reply to a retried
// request): the temporary's link count tells it apart from a record that another poll made in
// the meantime. A debugger makes both happen.
TEST(Hostile, ALinkThatReportsEexistIsConfirmedByTheLinkCount) {
#ifndef __x86_64__
  GTEST_SKIP() << "the debugger script sets an x86-64 register";
#endif
  if (emulated() || std::system("gdb --version >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "gdb is missing";
  }
  struct Case {
    std::string name;
    std::vector<std::string> at_the_link;
    std::string out;
    std::string record;
  };
  const Case cases[] = {
      {"made, but reported as taken", {"-ex", "continue", "-ex", "set $rax = -17"}, kEvent, "1"},
      {"taken by another poll in the meantime",
       {"-ex", "shell : >\"$STUB_VOP_DIR/event-emitted\""},
       "",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    dir.write("emit-event", "");
    Options options;
    options.env["STUB_VOP_DIR"] = dir.path().string();
    options.wrapper = {"gdb", "-q", "-nx", "-batch", "-ex", "catch syscall link linkat",
                       "-ex", "run"};
    options.wrapper.insert(options.wrapper.end(), c.at_the_link.begin(), c.at_the_link.end());
    options.wrapper.insert(options.wrapper.end(), {"-ex", "continue", "--args"});
    const Result result = run(kPoll, options);
    // gdb's own messages share the output.
    EXPECT_EQ(result.out.find(kEvent) != std::string::npos, !c.out.empty()) << result.out;
    EXPECT_EQ(dir.read("event-emitted"), c.record);
  }
}

// A parent may leave the shared input non-blocking, or hand over a socket with a receive
// timeout: the reply still waits for the real end of the input.
TEST(Hostile, SendWaitsForTheEndOfANonBlockingInput) {
  struct Case {
    std::string name;
    Options::Input input;
    bool nonblocking;
  };
  const Case cases[] = {
      {"non-blocking pipe", Options::Input::pipe, true},
      {"socket with a receive timeout", Options::Input::socket, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Options options;
    options.input = c.input;
    options.input_nonblocking = c.nonblocking;
    Child child({"send", "late"}, options);
    // The writer starts late and takes its time.
    EXPECT_EQ(child.read_stdout(1, 400ms), "");
    child.write_stdin("first part\n");
    EXPECT_EQ(child.read_stdout(1, 300ms), "");
    child.write_stdin("second part\n");
    EXPECT_TRUE(child.running());
    child.close_stdin();
    const auto result = child.wait(10s);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 0) << result->err;
    EXPECT_EQ(result->out, "QUEUED:late\n");
  }
}

// Counts the line feeds that the follow stream writes after its two records in one second.
std::size_t line_feeds_in_a_second(const std::string& failing_calls, const std::string& error) {
  Options options;
  options.wrapper = {"strace",
                     "-f",
                     "-qq",
                     "-o",
                     "/dev/null",
                     "-e",
                     "trace=" + failing_calls,
                     "-e",
                     "inject=" + failing_calls + ":error=" + error};
  Child child(kFollow, options);
  child.close_stdin();
  EXPECT_EQ(child.read_stdout(kRecord1.size() + kRecord2.size(), 10s), kRecord1 + kRecord2);
  const std::string rest = child.read_stdout(1 << 20, 1s);
  EXPECT_EQ(rest, std::string(rest.size(), '\n'));
  return rest.size();
}

TEST(Hostile, RefusedSleepsFallBackAndNeverSpin) {
  if (!strace_works()) GTEST_SKIP() << "strace is missing or may not trace here";
  // The timer refused: another way of waiting keeps the pace of about five a second.
  const std::size_t paced = line_feeds_in_a_second("clock_nanosleep", "EPERM");
  EXPECT_GE(paced, 2u);
  EXPECT_LE(paced, 7u);
  // Every way of waiting refused: the stream stops rather than floods.
  EXPECT_LE(
      line_feeds_in_a_second("clock_nanosleep,nanosleep,poll,ppoll,select,pselect6", "ENOSYS"), 1u);
}

// A standard stream that is open, but not for writing, fails like any other write.
TEST(Hostile, StreamOpenOnlyForReadingIsReported) {
  TempDir dir;
  dir.write("readable", "text\n");
  dir.write("emit-event", "");
  const std::string readable = (dir / "readable").string();
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string redirect;
    std::string stream;
  };
  const Case cases[] = {
      {"reply", {"endpoint", "list", "--json", "--show-all"}, "1<", "stdout"},
      {"event line", kPoll, "1<", "stdout"},
      {"refusal", {"nothing"}, "2<", "stderr"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Options options;
    options.env["STUB_VOP_DIR"] = dir.path().string();
    // With stderr read-only too, the report itself is lost; the status still tells.
    options.wrapper = shell("exec \"$@\" " + c.redirect + "'" + readable + "'");
    const Result result = run(c.args, options);
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.status, 101);
    if (c.stream == "stdout") {
      EXPECT_EQ(message_line(result.err),
                "failed printing to stdout: Bad file descriptor (os error 9)");
    }
  }
  EXPECT_EQ(dir.read("readable"), "text\n");
}

}  // namespace
}  // namespace stub_vop::testing
