// Runs that wait (listen, the follow stream, a fault file's `hang` or `delay`, `send` on its
// input) make themselves known in the handshake directory for as long as they live, and a fault
// file's `on-term` says what a termination request does to them.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/child.hpp"
#include "support/handshake_options.hpp"
#include "support/lines.hpp"
#include "support/replies.hpp"
#include "support/temp_dir.hpp"
#include "support/trace.hpp"

namespace stub_vop::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::vector<std::string> kListen = {"api", "--adapter", "mobile", "listen"};
const std::vector<std::string> kFollow = {"endpoint", "digest", "7", "--follow", "--json"};
const std::vector<std::string> kList = {"endpoint", "list", "--json", "--show-all"};
const std::vector<std::string> kSeed = {"api", "--adapter", "mobile", "seed"};
const std::vector<std::string> kSend = {"send", "hi"};

// A run's file as a reader that follows the README finds it.
struct RunFile {
  fs::path path;
  int pid;
  std::string content;
};

// The pid that a run file's name "run-<pid>-<16 hex digits>" gives, with `end` after it; none for
// any other name.
std::optional<int> pid_of(const std::string& name, const std::string& end = "") {
  if (name.rfind("run-", 0) != 0 || name.size() < end.size() ||
      name.compare(name.size() - end.size(), end.size(), end) != 0) {
    return std::nullopt;
  }
  const std::string rest = name.substr(4, name.size() - 4 - end.size());
  const std::size_t dash = rest.find('-');
  if (dash == 0 || dash == std::string::npos || rest.size() - dash - 1 != 16) return std::nullopt;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    const char c = rest[i];
    const bool digit = c >= '0' && c <= '9';
    if (i < dash ? !digit : i > dash && !digit && !(c >= 'a' && c <= 'f')) return std::nullopt;
  }
  return std::stoi(rest.substr(0, dash));
}

// The files whose lock is held: the live runs. A file whose lock a reader can take is a run that
// has ended, whatever process has its pid now.
std::vector<RunFile> live_runs(const TempDir& dir) {
  std::vector<RunFile> runs;
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(dir / ".stub-vop", ignored)) {
    const std::optional<int> pid = pid_of(entry.path().filename().string());
    if (!pid) continue;
    const int fd = open(entry.path().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    if (flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
      std::ifstream in(entry.path(), std::ios::binary);
      runs.push_back({entry.path(), *pid, {std::istreambuf_iterator<char>(in), {}}});
    }
    close(fd);
  }
  return runs;
}

// The member that names the pid namespace of this test's runs, which is the test's own: on
// Linux with its extras, the number of /proc/self/ns/pid.
std::string pid_namespace_member() {
  struct stat info;
  if (!STUB_VOP_LINUX_EXTRAS || stat("/proc/self/ns/pid", &info) != 0) return "";
  return ",\"pid_ns\":" + std::to_string(info.st_ino);
}

// What the file of a run with these words says.
std::string expected_content(int pid, const std::vector<std::string>& words) {
  std::string text = "{\"pid\":" + std::to_string(pid) + pid_namespace_member() + ",\"args\":[";
  for (std::size_t i = 0; i < words.size(); ++i) text += (i ? ",\"" : "\"") + words[i] + "\"";
  return text + "]}\n";
}

// Waits until the directory lists `count` live runs; what it lists then.
std::vector<RunFile> await_live_runs(const TempDir& dir, std::size_t count) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  std::vector<RunFile> runs = live_runs(dir);
  while (runs.size() != count && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
    runs = live_runs(dir);
  }
  return runs;
}

// The entries of .stub-vop that name a run, live or not.
std::vector<std::string> run_entries(const TempDir& dir) {
  std::vector<std::string> names;
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(dir / ".stub-vop", ignored)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("run-", 0) == 0) names.push_back(name);
  }
  return names;
}

// Ends a run as the README tells a helper to: a pidfd for the pid first, then the lock looked at
// again, so that the signal reaches the run that holds it or no process at all. Where there are
// no pidfds, the pid itself right after the look.
bool end_exactly(const RunFile& run, int signal) {
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, run.pid, 0));
  const int fd = open(run.path.c_str(), O_RDONLY | O_CLOEXEC);
  const bool alive = fd >= 0 && flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  if (fd >= 0) close(fd);
  bool sent = false;
  if (alive) {
    sent = pidfd >= 0 ? syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0) == 0
                      : kill(run.pid, signal) == 0;
  }
  if (pidfd >= 0) close(pidfd);
  return sent;
}

struct Waiter {
  std::string name;
  std::vector<std::string> args;
  std::string fault_name;  // "fault-<command>", or empty
  std::string fault;
  std::string first_line;  // what it prints before it waits; empty: nothing (send)
};

const Waiter kWaiters[] = {
    {"listen", kListen, "", "", "READY:stub\n"},
    {"follow", kFollow, "", "", kRecord1},
    {"hang", kList, "fault-list", "stdout partial\nhang\n", "partial\n"},
    {"delay", kSeed, "fault-seed", "stdout early\ndelay 60000\nstatus 3\n", "early\n"},
    {"listen's reply", kListen, "fault-listen", "stdout first\nreply\n", "first\n"},
    {"send", kSend, "", "", ""},
};

// Starts the waiter and returns once it waits: its first line read, or for `send`, once it is
// listed.
std::unique_ptr<Child> start_waiting(const Waiter& w, const TempDir& dir, const Options& options) {
  if (!w.fault_name.empty()) dir.write(w.fault_name, w.fault);
  Options opened = options;
  opened.input = Options::Input::pipe;
  auto child = std::make_unique<Child>(w.args, opened);
  if (!w.first_line.empty()) {
    EXPECT_EQ(child->read_line(20s), w.first_line);
  } else {
    EXPECT_EQ(await_live_runs(dir, 1).size(), 1u);
  }
  return child;
}

TEST(WaitingRun, IsListedWhileItWaitsAndLooksAliveNoMoreOnceKilled) {
  for (const Waiter& w : kWaiters) {
    SCOPED_TRACE(w.name);
    TempDir dir;
    auto child = start_waiting(w, dir, in(dir));
    // Listed by the time its first line is out.
    const std::vector<RunFile> runs = live_runs(dir);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].pid, child->pid());
    EXPECT_EQ(runs[0].content, expected_content(child->pid(), w.args));
    child->send_signal(SIGKILL);
    const auto result = child->wait(20s);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->signal, SIGKILL);
    // What a kill leaves is a file whose lock anyone can take.
    EXPECT_TRUE(live_runs(dir).empty());
    EXPECT_EQ(run_entries(dir).size(), 1u);
  }
}

TEST(WaitingRun, WordsTooLongForTheLineLeaveItsPidAlone) {
  TempDir dir;
  std::vector<std::string> args = kListen;
  // Two words, as one word may hold at most 128 KiB.
  args.insert(args.end(), 2, std::string(65 * 1024, 'w'));
  Child child(args, in(dir));
  EXPECT_EQ(child.read_line(20s), "READY:stub\n");
  const std::vector<RunFile> runs = live_runs(dir);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].content,
            "{\"pid\":" + std::to_string(child.pid()) + pid_namespace_member() + "}\n");
  child.send_signal(SIGKILL);
  EXPECT_TRUE(child.wait(20s));
}

TEST(WaitingRun, ARunThatEndsByItselfTakesItsFileAway) {
  {
    TempDir dir;
    dir.write("fault-seed", "stdout early\ndelay 300\nstdout late\nstatus 3\n");
    Child child(kSeed, in(dir));
    EXPECT_EQ(child.read_line(20s), "early\n");
    EXPECT_EQ(live_runs(dir).size(), 1u);
    const auto result = child.wait(20s);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 3);
    EXPECT_EQ(result->out, "late\n");
    EXPECT_TRUE(run_entries(dir).empty());
  }
  {
    TempDir dir;
    Child child(kSend, in(dir));
    child.write_stdin("part");
    ASSERT_EQ(await_live_runs(dir, 1).size(), 1u);
    child.close_stdin();
    const auto result = child.wait(20s);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->out, "QUEUED:hi\n");
    EXPECT_TRUE(run_entries(dir).empty());
  }
}

// A `send` that makes itself known while its input keeps it waiting, and then waits again in its
// answer's delay, is one run: one file, taken away when it ends.
TEST(WaitingRun, ASendThatWaitsForItsInputAndThenInADelayIsListedOnce) {
  TempDir dir;
  dir.write("fault-send", "stdout before\ndelay 500\nreply\n");
  Child child(kSend, in(dir));
  child.write_stdin("part");
  ASSERT_EQ(await_live_runs(dir, 1).size(), 1u);
  child.close_stdin();
  EXPECT_EQ(child.read_line(20s), "before\n");
  EXPECT_EQ(live_runs(dir).size(), 1u);
  EXPECT_EQ(run_entries(dir).size(), 1u);
  const auto result = child.wait(20s);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 0);
  EXPECT_EQ(result->out, "QUEUED:hi\n");
  EXPECT_TRUE(run_entries(dir).empty());
}

// A delay of one millisecond is a wait like any other, not one of 0: the run waits it, and makes
// itself known for it.
TEST(WaitingRun, ADelayOfOneMillisecondIsAWait) {
  TempDir dir;
  std::string file = "stdout early\n";
  for (int i = 0; i < 1000; ++i) file += "delay 1\n";
  dir.write("fault-seed", file + "stdout late\nstatus 3\n");
  const auto start = std::chrono::steady_clock::now();
  Child child(kSeed, in(dir));
  EXPECT_EQ(child.read_line(20s), "early\n");
  EXPECT_EQ(live_runs(dir).size(), 1u);
  const auto result = child.wait(20s);
  ASSERT_TRUE(result);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1000ms);
  EXPECT_EQ(result->status, 3);
  EXPECT_EQ(result->out, "late\n");
  EXPECT_TRUE(run_entries(dir).empty());
}

TEST(WaitingRun, ARunThatNeverWaitsWritesNothing) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string fault;  // for fault-<command of args>, or empty
    std::string command;
    Options::Input input = Options::Input::null;
  };
  const Case cases[] = {
      {"bind", {"api", "--adapter", "mobile", "bind", "v"}, "", "bind"},
      {"seed", kSeed, "", "seed"},
      {"poll", {"api", "--adapter", "mobile", "poll", "x"}, "", "poll"},
      {"list", kList, "", "list"},
      {"digest", {"endpoint", "digest", "7", "--json"}, "", "digest"},
      {"after", {"endpoint", "digest", "7", "--json", "--after", "5"}, "", "after"},
      {"send, its input ended", kSend, "", "send"},
      {"send, its input a file", kSend, "", "send", Options::Input::path},
      {"refused", {"listen"}, "", "listen"},
      {"delay 0", kSeed, "delay 0\nstdout x\nstatus 4\n", "seed"},
      {"signal", kSeed, "stdout x\nsignal TERM\n", "seed"},
      {"listen's fault without reply", kListen, "stdout x\nstatus 4\n", "listen"},
      {"on-term, nothing to wait for", kSeed, "on-term status 3\nstdout x\n", "seed"},
      {"wrong file", kListen, "hang\nbogus\n", "listen"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir, input;
    input.write("in", "payload");
    if (!c.fault.empty()) dir.write("fault-" + c.command, c.fault);
    Options options = in(dir);
    options.input = c.input;
    options.input_path = (input / "in").string();
    run(c.args, options);
    // A run that reads a fault file keeps what it read there, and nothing more.
    if (c.fault.empty()) {
      EXPECT_FALSE(dir.has(".stub-vop"));
    } else {
      EXPECT_EQ(run_entries(dir), std::vector<std::string>{});
    }
  }
  // Without a directory that the test named, a waiting run writes nowhere either.
  TempDir cwd;
  Options options;
  options.cwd = cwd.path().string();
  options.env["STUB_VOP_DIR"] = std::nullopt;
  Child child(kListen, options);
  EXPECT_EQ(child.read_line(20s), "READY:stub\n");
  EXPECT_TRUE(cwd.entries().empty());
  child.send_signal(SIGKILL);
  EXPECT_TRUE(child.wait(20s));
}

// A run that would wait but cannot make itself known is refused before its first line, naming
// the entry at fault and why: waiting unlisted, no helper could see or end it. A handshake
// directory that is not there has nothing to list it in, and the run waits as it always has.
TEST(WaitingRun, ARunThatCannotMakeItselfKnownIsRefused) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string fault_name;
    std::string fault;
    std::vector<std::string> strace;  // the failure injected, or none: .stub-vop is a file
    std::string reason;
  };
  // The disk full at the run file's content: after the log's line, or for `send`, the run's
  // first write.
  const auto full = [](int nth) {
    return std::vector<std::string>{
        "strace",    "-qq", "-o",
        "/dev/null", "-e",  "inject=write:error=ENOSPC:when=" + std::to_string(nth)};
  };
  const Case cases[] = {
      {"listen", kListen, "", "", {}, "not a directory"},
      {"hang", kList, "fault-list", "stdout before\nhang\n", {}, "not a directory"},
      {"listen's reply", kListen, "fault-listen", "stdout before\nreply\n", {}, "not a directory"},
      {"send's input", kSend, "", "", {}, "not a directory"},
      {"listen, the disk full", kListen, "", "", full(2), "write: No space left on device"},
      {"send, the disk full", kSend, "", "", full(1), "write: No space left on device"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.strace.empty() && (emulated() || !strace_works())) continue;
    TempDir dir;
    dir.write("calls.jsonl", "");
    if (c.strace.empty()) dir.write(".stub-vop", "");
    if (!c.fault_name.empty()) dir.write(c.fault_name, c.fault);
    Options options = in(dir);
    options.wrapper = c.strace;
    // `send` is refused while its input is still open.
    Child child(c.args, options);
    const auto result = child.wait(20s);
    ASSERT_TRUE(result) << "it waits unlisted";
    EXPECT_EQ(result->status, 2);
    EXPECT_EQ(result->out, "");
    EXPECT_EQ(result->err, "stub-vop: cannot make this waiting run known in " +
                               (dir / ".stub-vop").string() + ": " + c.reason + "\n");
    if (c.args == kSend) {
      EXPECT_EQ(dir.read("calls.jsonl"),
                R"({"args":["send","hi"],"refused":true,"stdin":"","stdin_bytes":0})"
                "\n");
    }
  }
  TempDir dir;
  Options options;
  options.env["STUB_VOP_DIR"] = (dir / "gone").string();
  Child child(kListen, options);
  EXPECT_EQ(child.read_line(20s), "READY:stub\n");
  child.send_signal(SIGKILL);
  EXPECT_TRUE(child.wait(20s));
  EXPECT_TRUE(dir.entries().empty());
}

// The commands that never wait start as they did: no call of theirs is for a run file or a
// termination handler, and `send` asks once whether its input would keep it waiting.
TEST(WaitingRun, StartUpOfARunThatNeverWaitsHasNoCallForIt) {
  if (emulated() || !strace_works()) GTEST_SKIP() << "strace is missing or may not trace here";
  for (const std::vector<std::string>& args : {kList, kSeed, kSend}) {
    SCOPED_TRACE(args[0]);
    TempDir dir, trace;
    Options options = in(dir);
    options.input = Options::Input::null;
    options.wrapper = {"strace", "-qq", "-o", (trace / "log").string(), "-e", "signal=none"};
    ASSERT_EQ(run(args, options).status, 0);
    std::vector<std::string> calls;
    for (const TracedCall& call : traced_calls(trace.read("log"))) {
      if (call.name == "execve" || call.name == "exit_group") continue;
      calls.push_back(call.name);
      EXPECT_EQ(call.line.find(".stub-vop"), std::string::npos) << call.line;
      // No handler for a termination request (a sanitizer's runtime installs its own for
      // others).
      if (call.name == "rt_sigaction") {
        for (const char* request : {"SIGTERM", "SIGINT", "SIGHUP"}) {
          EXPECT_EQ(call.line.find(request), std::string::npos) << call.line;
        }
      }
    }
    const auto polls = std::count(calls.begin(), calls.end(), "poll") +
                       std::count(calls.begin(), calls.end(), "ppoll");
    EXPECT_EQ(polls, args == kSend ? 1 : 0) << trace.read("log");
    for (const char* never : {"flock", "rename", "linkat", "mkdir"}) {
      EXPECT_EQ(std::count(calls.begin(), calls.end(), never), 0) << never;
    }
  }
}

// Kills at random moments from the very start, and a kill at each system call of a waiting run:
// whatever is left never looks alive, so a reader that follows the README ends no process.
TEST(WaitingRun, AKillAtAnyMomentLeavesNothingThatLooksAlive) {
  TempDir dir;
  std::mt19937 random(20261221);
  std::uniform_int_distribution<int> microseconds(0, 4000);
  for (int i = 0; i < 120; ++i) {
    Child child(i % 2 == 0 ? kListen : kFollow, in(dir));
    std::this_thread::sleep_for(std::chrono::microseconds(microseconds(random)));
    child.send_signal(SIGKILL);
    ASSERT_TRUE(child.wait(20s));
    EXPECT_TRUE(live_runs(dir).empty()) << "after kill " << i;
  }
  for (const std::string& name : run_entries(dir)) {
    // A run file, or where there are no files without a name, its temporary.
    EXPECT_TRUE(pid_of(name) || pid_of(name, ".tmp")) << name;
  }
}

TEST(WaitingRun, AKillAtAnySystemCallLeavesNothingThatLooksAlive) {
  if (emulated() || !strace_works()) GTEST_SKIP() << "strace is missing or may not trace here";
  const std::string file = "stdout early\ndelay 20\nstatus 3\n";
  std::vector<TracedCall> calls;
  {
    TempDir traced, trace;
    traced.write("fault-seed", file);
    Options options = in(traced);
    options.wrapper = {"strace", "-qq", "-o", (trace / "log").string()};
    ASSERT_EQ(run(kSeed, options).status, 3);
    for (const TracedCall& call : traced_calls(trace.read("log"))) {
      if (call.name != "exit_group" && call.name != "execve") calls.push_back(call);
    }
  }
  ASSERT_NE(first_call_with(calls, ".stub-vop"), nullptr);
  for (const TracedCall& call : calls) {
    SCOPED_TRACE(call.line);
    TempDir killed_dir;
    killed_dir.write("fault-seed", file);
    Options killed = in(killed_dir);
    killed.wrapper = {"strace", "-qq", "-o", "/dev/null", "-e", call.injection("signal=SIGKILL")};
    run(kSeed, killed);
    EXPECT_TRUE(live_runs(killed_dir).empty());
    EXPECT_LE(run_entries(killed_dir).size(), 1u);
  }
}

// A helper that follows the README ends the live runs of its directory and nothing else: not a
// process that has the pid of a run that ended, nor a run of another directory.
TEST(WaitingRun, AHelperEndsExactlyTheLiveRuns) {
  TempDir dir, other;
  std::vector<std::unique_ptr<Child>> runs;
  for (const Waiter& w : kWaiters) {
    if (w.name == "send") continue;
    runs.push_back(start_waiting(w, dir, in(dir)));
  }
  Child elsewhere(kListen, in(other));
  EXPECT_EQ(elsewhere.read_line(20s), "READY:stub\n");
  // A run killed earlier whose pid a process that is no run has now.
  Options plain;
  plain.binary = "/bin/sleep";
  plain.emulator = std::vector<std::string>{};
  Child bystander({"60"}, plain);
  fs::create_directories(dir / ".stub-vop");
  dir.write(".stub-vop/run-" + std::to_string(bystander.pid()) + "-0123456789abcdef",
            "{\"pid\":" + std::to_string(bystander.pid()) + ",\"args\":[\"listen\"]}\n");
  const std::vector<RunFile> live = live_runs(dir);
  ASSERT_EQ(live.size(), runs.size());
  for (const RunFile& run : live) EXPECT_TRUE(end_exactly(run, SIGTERM)) << run.path;
  for (const auto& run : runs) {
    const auto result = run->wait(20s);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->signal, SIGTERM);
  }
  EXPECT_TRUE(live_runs(dir).empty());
  EXPECT_TRUE(bystander.running());
  EXPECT_TRUE(elsewhere.running());
  bystander.send_signal(SIGKILL);
  elsewhere.send_signal(SIGKILL);
}

// The signals a termination request comes as.
const int kRequests[] = {SIGTERM, SIGINT, SIGHUP};

// The handlers that /proc lists for the process: caught and ignored signals.
std::pair<unsigned long long, unsigned long long> handled_signals(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  unsigned long long caught = 0, ignored = 0;
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("SigCgt:", 0) == 0) caught = std::stoull(line.substr(7), nullptr, 16);
    if (line.rfind("SigIgn:", 0) == 0) ignored = std::stoull(line.substr(7), nullptr, 16);
  }
  return {caught, ignored};
}

TEST(OnTerm, OnlyAFaultFileThatAsksInstallsAHandler) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string fault_name;
    std::string fault;
    std::string first_line;
    bool caught;
    bool ignored;
  };
  const Case cases[] = {
      {"listen", kListen, "", "", "READY:stub\n", false, false},
      {"follow", kFollow, "", "", kRecord1, false, false},
      {"hang", kList, "fault-list", "stdout x\nhang\n", "x\n", false, false},
      {"ignore", kList, "fault-list", "on-term ignore\nstdout x\nhang\n", "x\n", false, true},
      {"status", kList, "fault-list", "stdout x\non-term status 1\nhang\n", "x\n", true, false},
  };
  unsigned long long requests = 0;
  for (const int signal : kRequests) requests |= 1ull << (signal - 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    if (!c.fault_name.empty()) dir.write(c.fault_name, c.fault);
    Child child(c.args, in(dir));
    EXPECT_EQ(child.read_line(20s), c.first_line);
    // The emulator's own handlers would show in its place.
    if (!emulated() && fs::exists("/proc/self/status")) {
      const auto [caught, ignored] = handled_signals(child.pid());
      EXPECT_EQ(caught & requests, c.caught ? requests : 0);
      EXPECT_EQ(ignored & requests, c.ignored ? requests : 0);
    }
    child.send_signal(SIGTERM);
    const auto ended = child.wait(c.ignored ? 500ms : 20s);
    if (c.ignored) {
      EXPECT_FALSE(ended);
      child.send_signal(SIGKILL);
      EXPECT_TRUE(child.wait(20s));
    } else {
      ASSERT_TRUE(ended);
      EXPECT_EQ(ended->signal, c.caught ? 0 : SIGTERM);
    }
  }
}

// A test's directory may bound how long a run waits: past the bound a waiting run ends itself,
// says why on standard error and takes its file away, one that ignores termination requests
// too. A file that gives no bound changes nothing.
TEST(WaitLimit, AWaitingRunEndsItselfPastTheBound) {
  std::vector<Waiter> waiters(std::begin(kWaiters), std::end(kWaiters));
  waiters.push_back({"hang, ignoring requests", kList, "fault-list",
                     "stdout partial\non-term ignore\nhang\n", "partial\n"});
  for (const Waiter& w : waiters) {
    SCOPED_TRACE(w.name);
    TempDir dir;
    dir.write("wait-limit", "200\n");
    const auto started = std::chrono::steady_clock::now();
    auto child = start_waiting(w, dir, in(dir));
    const auto result = child->wait(20s);
    ASSERT_TRUE(result);
    EXPECT_GE(std::chrono::steady_clock::now() - started, 200ms);
    EXPECT_EQ(result->status, 124);
    EXPECT_EQ(result->err, "stub-vop: waited 200 ms, as long as " + (dir / "wait-limit").string() +
                               " lets a run wait: ended with status 124\n");
    EXPECT_TRUE(run_entries(dir).empty());
  }
  for (const std::string content : {"0", "abc", "200 ms", "-5", "2147483648", "", "200\n\n"}) {
    SCOPED_TRACE(content);
    TempDir dir;
    dir.write("wait-limit", content);
    Child child(kListen, in(dir));
    EXPECT_EQ(child.read_line(20s), "READY:stub\n");
    EXPECT_FALSE(child.wait(500ms));
    child.send_signal(SIGKILL);
    EXPECT_TRUE(child.wait(20s));
  }
}

// The bound on waiting holds beside an answer's `on-term status`, which shares its timer: for
// an answer read before the run waits, and for a case that a `send` takes once its input, for
// which it waited already, has ended.
TEST(WaitLimit, TheBoundHoldsBesideAnEndOnRequest) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string fault_name, fault;
    bool waits_for_input;
  };
  const Case cases[] = {
      {"an answer read first", kList, "fault-list", "on-term status 7\nstdout decided\nhang\n",
       false},
      {"a case taken on the input", kSend, "fault-send",
       "input-contains go\non-term status 7\nstdout decided\nhang\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    dir.write("wait-limit", "1000\n");
    dir.write(c.fault_name, c.fault);
    Options options = in(dir);
    options.input = Options::Input::pipe;
    Child child(c.args, options);
    if (c.waits_for_input) {
      // Listed while its input keeps it waiting, before its answer is known.
      EXPECT_EQ(await_live_runs(dir, 1).size(), 1u);
      child.write_stdin("go");
      child.close_stdin();
    }
    EXPECT_EQ(child.read_line(20s), "decided\n");
    const auto result = child.wait(20s);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 124);
    EXPECT_EQ(result->err, "stub-vop: waited 1000 ms, as long as " + (dir / "wait-limit").string() +
                               " lets a run wait: ended with status 124\n");
    EXPECT_TRUE(run_entries(dir).empty());
  }
}

// The waits an answer's `on-term` covers: its hang and delays, and with `reply` the command's
// own wait, send's input included.
const Waiter kAnswerWaits[] = {
    {"hang", kList, "fault-list", "stdout before\n%\nhang\n", "before\n"},
    {"delay", kSeed, "fault-seed", "stdout before\n%\ndelay 60000\nstdout never\nstatus 0\n",
     "before\n"},
    {"listen's reply", kListen, "fault-listen", "%\nreply\n", "READY:stub\n"},
    {"follow's reply", kFollow, "fault-follow", "%\nreply\n", kRecord1},
    {"send's input", kSend, "fault-send", "%\nreply\n", ""},
};

Waiter with_on_term(const Waiter& w, const std::string& on_term) {
  Waiter given = w;
  given.fault.replace(given.fault.find('%'), 1, on_term);
  return given;
}

TEST(OnTerm, IgnoreLeavesTheRunWaitingUntilKilled) {
  for (const Waiter& w : kAnswerWaits) {
    SCOPED_TRACE(w.name);
    TempDir dir;
    auto child = start_waiting(with_on_term(w, "on-term ignore"), dir, in(dir));
    for (const int signal : kRequests) child->send_signal(signal);
    EXPECT_FALSE(child->wait(500ms));
    EXPECT_EQ(live_runs(dir).size(), 1u);
    child->send_signal(SIGKILL);
    const auto result = child->wait(20s);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->signal, SIGKILL);
  }
  // A delay goes on to its end, and the answer ends as it says.
  TempDir dir;
  dir.write("fault-seed", "on-term ignore\nstdout a\ndelay 700\nstdout b\nstatus 4\n");
  const auto start = std::chrono::steady_clock::now();
  Child child(kSeed, in(dir));
  EXPECT_EQ(child.read_line(20s), "a\n");
  for (const int signal : kRequests) child.send_signal(signal);
  const auto result = child.wait(20s);
  ASSERT_TRUE(result);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 700ms);
  EXPECT_EQ(result->status, 4);
  EXPECT_EQ(result->out, "b\n");
}

TEST(OnTerm, StatusEndsWithExactlyItsLinesAndStatus) {
  const std::string on_term =
      "on-term stdout bye 1\non-term stderr bye 2\non-term status 7\non-term stdout\n"
      "on-term stdout  three \\n";
  for (const Waiter& w : kAnswerWaits) {
    for (const int signal : kRequests) {
      SCOPED_TRACE(w.name + ", signal " + std::to_string(signal));
      TempDir dir;
      dir.write("calls.jsonl", "");
      auto child = start_waiting(with_on_term(w, on_term), dir, merged(dir));
      child->send_signal(signal);
      const auto result = child->wait(20s);
      ASSERT_TRUE(result);
      EXPECT_EQ(result->status, 7);
      // The follow stream's second record is out before it waits.
      EXPECT_EQ(result->out, (w.args == kFollow ? kRecord2 : "") + "bye 1\nbye 2\n\n three \\n\n");
      EXPECT_TRUE(run_entries(dir).empty());
      // Logged, however far it got: `send` ends before its input has.
      const std::vector<std::string> logged = lines_of(dir.read("calls.jsonl"));
      ASSERT_EQ(logged.size(), 1u);
      EXPECT_NE(logged[0].find(",\"fault\":\"" + w.fault_name + "\",\"answer\":1"),
                std::string::npos)
          << logged[0];
    }
  }
  // Each line to its own stream.
  TempDir dir;
  auto child = start_waiting(with_on_term(kAnswerWaits[0], on_term), dir, in(dir));
  child->send_signal(SIGTERM);
  const auto result = child->wait(20s);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->out, "bye 1\n\n three \\n\n");
  EXPECT_EQ(result->err, "bye 2\n");
}

// A `send` ended while its input comes has its line, with the input that came, and has used
// its turn.
TEST(OnTerm, ASendEndedWhileItsInputComesIsLogged) {
  TempDir dir;
  dir.write("calls.jsonl", "");
  auto child = start_waiting(
      with_on_term(kAnswerWaits[4], "times 2\non-term stderr interrupted\non-term status 0"), dir,
      in(dir));
  child->write_stdin("part");
  std::this_thread::sleep_for(200ms);  // read, and waiting for more
  child->send_signal(SIGTERM);
  const auto result = child->wait(20s);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 0);
  EXPECT_EQ(result->err, "interrupted\n");
  EXPECT_EQ(
      dir.read("calls.jsonl"),
      R"({"args":["send","hi"],"fault":"fault-send","answer":1,"stdin":"part","stdin_bytes":4})"
      "\n");
  // The next run has the second answer.
  Options options = in(dir);
  options.input = Options::Input::closed;
  EXPECT_EQ(run(kSend, options).out, "QUEUED:hi\n");
  EXPECT_NE(dir.read("calls.jsonl").find("\"answer\":2"), std::string::npos);
}

// A request ends the run within a bound even while a write holds it (a client that reads only
// once the run has ended): past it the write is given up, its stream takes nothing more, and
// the end comes; one that its own writes hold ends with its status after the bound again. A
// write that completes within the bound is whole, and the end comes at the next wait.
void request_ends_a_held_run(const std::string& wait_limit, bool passes_first) {
  const auto ends_within = [](Child& child, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (child.running() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    return !child.running();
  };
  // A reply over the 64 KiB that a pipe holds.
  const std::string word(100 * 1024, 'w');
  const std::string reply = "BOUND:" + word + " token=mock-gw-secret\n";
  const std::vector<std::string> bind = {"api", "--adapter", "mobile", "bind", word};
  const std::string fault =
      "on-term status 3\non-term stderr bye\non-term stdout after\nreply\nhang\n";
  {
    SCOPED_TRACE("the reply is held");
    TempDir dir;
    if (!wait_limit.empty()) dir.write("wait-limit", wait_limit);
    dir.write("fault-bind", fault);
    Child child(bind, in(dir));
    std::this_thread::sleep_for(300ms);  // the pipe is full
    ASSERT_TRUE(child.running());
    child.send_signal(SIGTERM);
    EXPECT_TRUE(ends_within(child, 5s)) << "held in its write";
    const auto result = child.wait(20s);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 3);
    EXPECT_EQ(result->err, "bye\n");
    EXPECT_LT(result->out.size(), reply.size());
    EXPECT_TRUE(reply.compare(0, result->out.size(), result->out) == 0);
    EXPECT_TRUE(run_entries(dir).empty());
  }
  {
    SCOPED_TRACE("the reply is read within the bound");
    TempDir dir;
    if (!wait_limit.empty()) dir.write("wait-limit", wait_limit);
    dir.write("fault-bind", fault);
    Child child(bind, in(dir));
    std::this_thread::sleep_for(300ms);
    child.send_signal(SIGTERM);
    EXPECT_TRUE(child.read_stdout(reply.size(), 20s) == reply);  // not shown: 100 KiB
    const auto result = child.wait(20s);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 3);
    EXPECT_EQ(result->out, "after\n");
    EXPECT_EQ(result->err, "bye\n");
  }
  // This run waits before the request: a bound that passes first ends it by itself.
  if (passes_first) return;
  {
    SCOPED_TRACE("the end's own line is held");
    TempDir dir;
    if (!wait_limit.empty()) dir.write("wait-limit", wait_limit);
    // The lines and the reply fit the pipe, and the end's line on that stream does not.
    dir.write("fault-bind", "on-term status 4\non-term stderr first\non-term stdout " +
                                std::string(10000, 'y') + "\non-term stderr last\nstdout " +
                                std::string(40000, 'x') + "\nreply\nhang\n");
    Child child({"api", "--adapter", "mobile", "bind", std::string(20000, 'w')}, in(dir));
    EXPECT_EQ(await_live_runs(dir, 1).size(), 1u);
    child.send_signal(SIGTERM);
    EXPECT_TRUE(ends_within(child, 5s)) << "held in its end";
    const auto result = child.wait(20s);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 4);
    EXPECT_EQ(result->err, "first\n");
    EXPECT_TRUE(run_entries(dir).empty());
  }
}

// The same with a bound on waiting beside it, which shares the bound's timer: one far off, or
// one that passes while the write holds the run, before the request, changes none of it.
TEST(OnTerm, ARequestEndsTheRunWithinABoundWhileAWriteHoldsIt) {
  request_ends_a_held_run("", false);
  for (const auto& [wait_limit, passes_first] :
       {std::pair<std::string, bool>{"60000", false}, {"100", true}}) {
    SCOPED_TRACE("wait-limit " + wait_limit);
    request_ends_a_held_run(wait_limit, passes_first);
  }
}

// A `send` whose file asks about its input takes its case once the input has ended, and that
// case's `on-term` holds from then on, as another file's does from the moment it is read.
TEST(OnTerm, AFileDecidedOnTheInputAnswersAsTheCaseItTookSays) {
  const std::string file =
      "input-contains go\non-term status 5\non-term stdout bye\nstdout decided\nhang\n"
      "case\non-term status 6\nstdout decided\nhang\n";
  struct Case {
    std::string input;
    int status;
    std::string out;  // after the first line
  };
  const Case cases[] = {{"go on", 5, "bye\n"}, {"stop", 6, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    TempDir dir;
    dir.write("fault-send", file);
    Child child(kSend, in(dir));
    child.write_stdin(c.input);
    child.close_stdin();
    EXPECT_EQ(child.read_line(20s), "decided\n");
    child.send_signal(SIGTERM);
    const auto result = child.wait(20s);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, c.status);
    EXPECT_EQ(result->signal, 0);
    EXPECT_EQ(result->out, c.out);
  }
}

// A parent may start the run with the requests blocked (a runtime that keeps signals for a
// thread of its own) or ignored (a shell starts a background job with SIGINT ignored): the run
// still answers them as `on-term status` says, and an answer that ends by a signal still ends by
// that signal, not with the status a process that could not raise it gives.
TEST(OnTerm, RequestsThatTheParentBlockedOrIgnoredAreAnsweredAllTheSame) {
  const std::pair<int, std::string> requests[] = {
      {SIGTERM, "TERM"}, {SIGINT, "INT"}, {SIGHUP, "HUP"}};
  for (const bool blocked : {true, false}) {
    for (const auto& [signal, name] : requests) {
      SCOPED_TRACE((blocked ? "blocked: " : "ignored: ") + name);
      TempDir dir;
      Options options = in(dir);
      (blocked ? options.blocked_signals : options.ignored_signals) = {SIGTERM, SIGINT, SIGHUP};
      dir.write("fault-seed", "stdout waiting\non-term status 7\non-term stdout bye\nhang\n");
      Child child(kSeed, options);
      EXPECT_EQ(child.read_line(20s), "waiting\n");
      child.send_signal(signal);
      const auto result = child.wait(20s);
      ASSERT_TRUE(result) << "the request was not answered";
      EXPECT_EQ(result->status, 7);
      EXPECT_EQ(result->out, "bye\n");
      dir.write("fault-list", "stdout x\nsignal " + name + "\n");
      const Result ended = run(kList, options);
      EXPECT_EQ(ended.signal, signal);
      EXPECT_EQ(ended.status, -1);
      EXPECT_EQ(ended.out, "x\n");
    }
  }
}

// A request that comes while the run writes its lines waits for the run's next wait: the lines
// before it go out whole, and then the end.
TEST(OnTerm, ARequestWhileTheRunWritesEndsItAtItsNextWait) {
  if (emulated() || !strace_works()) GTEST_SKIP() << "strace is missing or may not trace here";
  TempDir dir;
  dir.write(
      "fault-seed",
      "on-term status 5\non-term stdout bye\nstdout a\nstdout b\ndelay 60000\nstdout never\n");
  Options options = in(dir);
  options.wrapper = {"strace", "-qq",         "-o", "/dev/null",
                     "-e",     "signal=none", "-e", "inject=write:signal=SIGTERM:when=1"};
  const Result result = run(kSeed, options);
  EXPECT_EQ(result.status, 5);
  EXPECT_EQ(result.out, "a\nb\nbye\n");
}

}  // namespace
}  // namespace stub_vop::testing
