// The Windows program under Wine: replies, refusals, the handshake, send and the follow stream,
// through the Windows platform layer. Skipped where Wine or the Windows build is missing.
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string_view>
#include <thread>

#include "support/cases.hpp"
#include "support/child.hpp"
#include "support/commands.hpp"
#include "support/lines.hpp"
#include "support/replies.hpp"
#include "support/start_barrier.hpp"
#include "support/temp_dir.hpp"

namespace stub_vop::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string windows_binary() {
  if (const char* path = std::getenv("STUB_VOP_WINDOWS_BINARY")) return path;
  return STUB_VOP_WINDOWS_BINARY;
}

// Wine sees the Unix file system as drive Z:.
std::string windows_path(const fs::path& path) {
  std::string text = "Z:" + path.string();
  for (char& c : text) c = c == '/' ? '\\' : c;
  return text;
}

// Why the cases cannot run here, or empty.
std::string unavailable() {
  if (std::system("command -v wine >/dev/null 2>&1") != 0) {
    return "Wine is not installed (Debian: wine64)";
  }
  if (!fs::exists(windows_binary())) {
    return windows_binary() + " is not built (cmake --workflow --preset windows)";
  }
  return {};
}

// The Windows program under wine, in `prefix`.
Options in_prefix(const fs::path& prefix) {
  Options o;
  o.env["WINEPREFIX"] = prefix.string();
  o.env["WINEDEBUG"] = "-all";
  // Wine runs the program as an emulator would: the same mechanism as any other emulated run.
  o.emulator = std::vector<std::string>{"wine"};
  o.binary = windows_binary();
  return o;
}

// wineserver for `prefix`, with `args`. The server outlives the run that starts it, so it must
// not hold this process's pipes: a write to one after the test closed it would end the server
// with SIGPIPE, and CTest would wait for the end of the test's output until the server ended.
void wineserver(const fs::path& prefix, const std::vector<std::string>& args) {
  Options server = in_prefix(prefix);
  server.emulator.emplace();
  server.binary = "wineserver";
  server.input = Options::Input::null;
  server.output = Options::Output::path;
  server.output_path = "/dev/null";
  server.error_path = "/dev/null";
  run(args, server, 30s);
}

// Makes a Wine prefix of the empty directory `prefix`, and leaves a server running in it until
// wineserver -k; why that failed, or empty.
std::string boot(const fs::path& prefix) {
  // Wine's own services, started here, outlive the boot: like the server below, they must
  // not hold this test's pipes.
  Options boot_options = in_prefix(prefix);
  boot_options.binary = "wineboot";
  boot_options.input = Options::Input::null;
  boot_options.output = Options::Output::path;
  boot_options.output_path = "/dev/null";
  boot_options.error_path = "/dev/null";
  const Result boot = run({"-i"}, boot_options, 300s);
  // A server that stays up spares every run the start of a new one. The one that wineboot
  // leaves ends as soon as it is idle, and a run that connects just then loses its
  // connection, so it is replaced by one that never ends.
  wineserver(prefix, {"-k"});
  wineserver(prefix, {"-p"});
  if (boot.status != 0) return "wineboot failed with status " + std::to_string(boot.status);
  // The first program to run in a prefix starts Wine's desktop process, which stays as long as
  // the server, holding that program's streams: started by a case on a terminal, it would keep
  // the terminal open, and the case would wait for its end for ever. It starts here, with none.
  Options first = boot_options;
  first.binary = "cmd";
  run({"/c", "exit"}, first, 60s);
  return {};
}

// Under CTest, the cases of a run share one prefix: the test wine_prefix makes it with
// --make-prefix, wine_prefix_cleanup removes it with --remove-prefix, and the cases find it
// through STUB_VOP_WINE_PREFIX_FILE. That file holds the prefix's directory on its first line
// and, where it could not be booted, the reason on the second.
constexpr const char* kPrefixFileVariable = "STUB_VOP_WINE_PREFIX_FILE";
const std::string kPrefixPattern = "stub-vop-wine-";

// Ends the server of the prefix that `state` names, and removes the prefix and `state`.
int remove_prefix(const fs::path& state) {
  std::string prefix;
  std::getline(std::ifstream(state), prefix);
  // Only a prefix of the kind that make_prefix makes is removed, whatever the file says.
  const fs::path made(prefix);
  if (!prefix.empty() && made.parent_path() == fs::temp_directory_path() &&
      made.filename().string().rfind(kPrefixPattern, 0) == 0 && fs::is_directory(made)) {
    wineserver(made, {"-k"});
    std::error_code ignored;
    fs::remove_all(made, ignored);
  }
  std::error_code ignored;
  fs::remove(state, ignored);
  return 0;
}

// Makes the prefix for every case of the run and names it in `state`; 77, with the reason, when
// the cases skip.
int make_prefix(const fs::path& state) {
  remove_prefix(state);  // what an interrupted run left
  if (const std::string reason = unavailable(); !reason.empty()) {
    std::printf("skipped: %s\n", reason.c_str());
    return 77;
  }
  std::string prefix = (fs::temp_directory_path() / (kPrefixPattern + "XXXXXX")).string();
  if (mkdtemp(prefix.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string failed = boot(prefix);
  if (!(std::ofstream(state) << prefix << "\n" << failed << "\n")) {
    std::fprintf(stderr, "cannot write %s\n", state.c_str());
    remove_prefix(state);
    return 1;
  }
  if (!failed.empty()) {
    std::printf("skipped: %s\n", failed.c_str());
    return 77;
  }
  std::printf("Wine prefix %s made for this run\n", prefix.c_str());
  return 0;
}

class Wine : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    skip_reason_ = unavailable();
    if (!skip_reason_.empty()) return;
    if (const auto newer = newer_source(); !newer.empty()) {
      failure_ = windows_binary() + " is older than " + newer +
                 ": rebuild it (cmake --workflow --preset windows) before these tests";
      return;
    }
    if (const char* state = std::getenv(kPrefixFileVariable)) {
      std::ifstream in(state);
      std::string prefix;
      if (!std::getline(in, prefix) || prefix.empty() || !fs::is_directory(prefix)) {
        failure_ = std::string("no Wine prefix is named in ") + state +
                   ": the test wine_prefix makes it (left out by ctest -FS?)";
        return;
      }
      prefix_ = prefix;
      std::getline(in, skip_reason_);
      return;
    }
    // Run by itself: a prefix of this run's own, made once for every test here.
    own_prefix_ = std::make_unique<TempDir>();
    prefix_ = own_prefix_->path();
    skip_reason_ = boot(prefix_);
  }
  static void TearDownTestSuite() {
    if (own_prefix_) wineserver(prefix_, {"-k"});
    own_prefix_.reset();
  }
  void SetUp() override {
    // A stale program would pass or fail for code that is no longer there: that is no skip.
    if (!failure_.empty()) GTEST_FAIL() << failure_;
    if (!skip_reason_.empty()) GTEST_SKIP() << skip_reason_;
  }

  // A source of the program that changed after it was built (the POSIX platform files, which
  // the Windows build does not compile, and the companion's own, which the program does not
  // link, aside), or empty.
  static std::string newer_source() {
    const auto built = fs::last_write_time(windows_binary());
    for (const auto& entry :
         fs::recursive_directory_iterator(fs::path(STUB_VOP_SOURCE_DIR) / "src")) {
      const std::string name = entry.path().filename().string();
      const bool companions =
          entry.path().parent_path().filename() == "check" || name.rfind("survey", 0) == 0;
      if (entry.is_regular_file() && name.find("_posix") == std::string::npos && !companions &&
          entry.last_write_time() > built) {
        return entry.path().string();
      }
    }
    return {};
  }

  // The Windows program under wine, in this run's prefix.
  static Options options() { return in_prefix(prefix_); }

  // Runs the program on a console: Wine gives it one when its streams are a terminal. Feeds
  // `typed` after a pause, and returns what the terminal showed, without Wine's cursor
  // controls and carriage returns, and the exit status (-1 if it had to be killed).
  static std::pair<std::string, int> on_console(const std::vector<std::string>& args,
                                                const std::string& typed) {
    std::vector<std::string> words = {windows_binary()};
    words.insert(words.end(), args.begin(), args.end());
    bool fed = typed.empty();
    return on_console(words, {}, [&](int terminal, const std::string&, Clock::duration since) {
      // Type once the program has had time to start and wait on its input.
      if (!fed && since > 3s) {
        fed = write(terminal, typed.data(), typed.size()) == static_cast<ssize_t>(typed.size());
      }
    });
  }

  using Clock = std::chrono::steady_clock;
  // What a test does while a program runs on a console: called with what the terminal has shown
  // so far (as on_console returns it) each time more comes and every 100 ms, with the time since
  // the start; it may write to the terminal.
  using OnConsole = std::function<void(int terminal, const std::string& shown, Clock::duration)>;

  // Runs `wine words...` on a console, with `env` added to the environment, for at most 30 s.
  static std::pair<std::string, int> on_console(const std::vector<std::string>& words,
                                                const std::map<std::string, std::string>& env,
                                                const OnConsole& react) {
    int terminal = -1;
    const pid_t pid = forkpty(&terminal, nullptr, nullptr, nullptr);
    if (pid == 0) {
      setenv("WINEPREFIX", prefix_.c_str(), 1);
      setenv("WINEDEBUG", "-all", 1);
      for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
      std::vector<std::string> command = {"wine"};
      command.insert(command.end(), words.begin(), words.end());
      std::vector<char*> argv;
      for (auto& word : command) argv.push_back(word.data());
      argv.push_back(nullptr);
      execvp("wine", argv.data());
      _exit(127);
    }
    // Ctrl-Z is a character for the program, not the terminal's stop signal.
    termios modes;
    tcgetattr(terminal, &modes);
    modes.c_lflag &= ~ISIG;
    tcsetattr(terminal, TCSANOW, &modes);
    std::string shown;
    const auto start = Clock::now();
    int raw = 0;
    pid_t ended = 0;
    while ((ended = waitpid(pid, &raw, WNOHANG)) == 0 && Clock::now() - start < 30s) {
      pollfd entry{terminal, POLLIN, 0};
      if (poll(&entry, 1, 100) > 0) {
        char chunk[4096];
        const ssize_t got = read(terminal, chunk, sizeof(chunk));
        if (got > 0) shown.append(chunk, static_cast<std::size_t>(got));
      }
      react(terminal, without_controls(shown), Clock::now() - start);
    }
    if (ended == 0) {
      kill(pid, SIGKILL);
      waitpid(pid, &raw, 0);
    }
    char chunk[4096];
    for (ssize_t got; (got = read(terminal, chunk, sizeof(chunk))) > 0;) {
      shown.append(chunk, static_cast<std::size_t>(got));
    }
    close(terminal);
    return {without_controls(shown), ended != 0 && WIFEXITED(raw) ? WEXITSTATUS(raw) : -1};
  }

  // What a terminal showed, without Wine's cursor controls and carriage returns.
  static std::string without_controls(const std::string& shown) {
    std::string text;
    for (std::size_t i = 0; i < shown.size(); ++i) {
      if (shown[i] == '\x1b' && i + 1 < shown.size() && shown[i + 1] == '[') {
        i += 2;
        while (i < shown.size() && !(shown[i] >= '@' && shown[i] <= '~')) ++i;
      } else if (shown[i] != '\r') {
        text += shown[i];
      }
    }
    return text;
  }

  static inline fs::path prefix_;
  static inline std::unique_ptr<TempDir> own_prefix_;  // when there is no shared one
  static inline std::string skip_reason_;
  static inline std::string failure_;
};

// Runs the Windows program under Wine to its end. Now and then Wine fails to start a process
// at all under load: status 1 (or 127) with nothing printed, which the program itself never gives
// (it ends with 0, 2 or 101). Such a start says nothing about the program and is tried again.
bool wine_did_not_start(const Result& result) {
  return (result.status == 1 || result.status == 127) && result.out.empty() && result.err.empty();
}

Result wine_run(const std::vector<std::string>& args, const Options& options,
                std::chrono::milliseconds limit) {
  for (int attempt = 1;; ++attempt) {
    Result result = run(args, options, limit);
    if (!wine_did_not_start(result) || attempt == 3) return result;
    std::fprintf(stderr, "note: Wine did not start the program (attempt %d); trying again\n",
                 attempt);
  }
}

TEST_F(Wine, EveryCommandOnce) {
  for (const CommandRun& c : one_run_of_every_command("caf\u00e9 \"x\"")) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    TempDir dir;
    dir.write("emit-event", "");
    Options o = options();
    o.env["STUB_VOP_DIR"] = windows_path(dir.path());
    o.input_data = c.input;
    if (c.ending == CommandRun::Ending::waits) {
      Child child(c.args, o);
      EXPECT_EQ(child.read_stdout(c.out.size(), 60s), c.out);
      child.send_signal(SIGKILL);
      EXPECT_TRUE(child.wait(10s));
      continue;
    }
    const Result result = wine_run(c.args, o, 60s);
    EXPECT_EQ(result.status, c.ending == CommandRun::Ending::refused ? 2 : 0);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, c.err);
  }
}

TEST_F(Wine, RepliesToUnusualInput) {
  struct Case {
    std::vector<std::string> args;
    std::string input;
    std::string reply;
  };
  const Case cases[] = {
      {{"api", "--adapter", "mobile", "seed", "extra"}, "", "SEEDED:stub\n"},
      {{"send", "hello"}, std::string(300000, 'p'), "QUEUED:hello\n"},
      {{"send", ""}, "", "QUEUED:\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply.substr(0, 40));
    Options o = options();
    o.input_data = c.input;
    const Result result = wine_run(c.args, o, 60s);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, c.reply);
    EXPECT_EQ(result.err, "");
  }
}

TEST_F(Wine, RefusalsAndTheirRenderings) {
  // In a directory where a wildcard would match, so that an expansion would show.
  TempDir dir;
  dir.write("a.txt", "");
  for (const Refusal& r : kRefusals) {
    SCOPED_TRACE(::testing::PrintToString(r.args));
    Options o = options();
    o.cwd = dir.path().string();
    const Result result = wine_run(r.args, o, 60s);
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "stub-vop: unexpected args " + r.diagnostic + "\n");
  }
}

TEST_F(Wine, WhatCountsAsMarkers) {
  for (const MarkerCase& c : kMarkerCases) {
    if (!c.under_wine) continue;
    SCOPED_TRACE(c.name);
    TempDir dir;
    c.prepare(dir);
    Options o = options();
    o.env["STUB_VOP_DIR"] = windows_path(dir.path());
    const Result result = wine_run({"api", "--adapter", "mobile", "poll", "x"}, o, 60s);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, c.fires ? kEvent : "");
    EXPECT_FALSE(dir.has("elsewhere"));
  }
}

// The names are the file system's to compare: where it ignores case, as Windows does (and Wine
// for it), a marker or a fault file in other letters counts as the name in small letters.
TEST_F(Wine, NamesInOtherLettersCountWhereTheFileSystemIgnoresCase) {
  TempDir dir;
  dir.write("Emit-Event", "");
  dir.write("FAULT-SEED", "stdout upper\nstatus 7\n");
  Options o = options();
  o.env["STUB_VOP_DIR"] = windows_path(dir.path());
  const Result seeded = wine_run({"api", "--adapter", "mobile", "seed"}, o, 60s);
  EXPECT_EQ(seeded.status, 7);
  EXPECT_EQ(seeded.out, "upper\n");
  EXPECT_EQ(wine_run({"api", "--adapter", "mobile", "poll", "x"}, o, 60s).out, kEvent);
}

TEST_F(Wine, Handshake) {
  TempDir dir;
  auto poll = [&](const std::string& directory) {
    Options o = options();
    o.env["STUB_VOP_DIR"] = directory;
    const Result result = wine_run({"api", "--adapter", "mobile", "poll", "x"}, o, 60s);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    return result.out;
  };
  const std::string directory = windows_path(dir.path());
  EXPECT_EQ(poll(directory), "");
  dir.write("emit-event", "");
  EXPECT_EQ(poll(directory + "\\"), kEvent);  // the separator is not doubled
  EXPECT_EQ(dir.read("event-emitted"), "1");
  EXPECT_EQ(poll(directory), "");
  fs::remove(dir / "event-emitted");
  EXPECT_EQ(poll(directory), kEvent);
  EXPECT_EQ(poll(windows_path(dir / "missing")), "");
}

TEST_F(Wine, CallLogAppendsOneLinePerRun) {
  TempDir dir;
  Options o = options();
  o.env["STUB_VOP_DIR"] = windows_path(dir.path());
  EXPECT_EQ(wine_run({"api", "--adapter", "mobile", "seed"}, o, 60s).status, 0);
  EXPECT_FALSE(dir.has("calls.jsonl"));  // never created
  dir.write("calls.jsonl", "");
  const Result sent = wine_run({"send", "a\"b\\c\td", "caf\u00e9"}, o, 60s);
  EXPECT_EQ(sent.status, 0) << sent.err;
  const Result refused = wine_run({}, o, 60s);
  EXPECT_EQ(refused.status, 2) << refused.err;
  EXPECT_EQ(
      dir.read("calls.jsonl"),
      "{\"args\":[\"send\",\"a\\\"b\\\\c\\td\",\"caf\u00e9\"],\"stdin\":\"\",\"stdin_bytes\":0}\n"
      "{\"args\":[],\"refused\":true}\n");
  // A line that an earlier run left cut short stays on its own: the next line starts afresh.
  dir.write("calls.jsonl", "{\"cut");
  EXPECT_EQ(wine_run({}, o, 60s).status, 2);
  EXPECT_EQ(dir.read("calls.jsonl"), "{\"cut\n{\"args\":[],\"refused\":true}\n");
  // Links are not tried here: Wine shows a Unix link as the file it leads to, not as a link.
}

// The working directory as Windows gives it, and the named variables (whose names Windows
// matches in either case) only.
TEST_F(Wine, CallLogShowsTheWorkingDirectoryAndTheNamedVariables) {
  TempDir dir;
  dir.write("calls.jsonl", "");
  dir.write("log-cwd", "");
  // An empty value after an unset name is empty all the same: what the lookup of one name
  // leaves behind says nothing of the next.
  dir.write("log-env", "Shown\r\nUNSET\nEMPTY\n");
  Options o = options();
  o.env["STUB_VOP_DIR"] = windows_path(dir.path());
  o.env["SHOWN"] = "caf\u00e9";
  o.env["SECRET"] = "hunter2";
  o.env["UNSET"] = std::nullopt;
  o.env["EMPTY"] = "";
  o.cwd = dir.path().string();
  EXPECT_EQ(wine_run({"api", "--adapter", "mobile", "seed"}, o, 60s).out, "SEEDED:stub\n");
  std::string cwd = windows_path(dir.path());
  for (std::size_t at = 0; (at = cwd.find('\\', at)) != std::string::npos; at += 2) {
    cwd.insert(at, 1, '\\');
  }
  EXPECT_EQ(dir.read("calls.jsonl"),
            "{\"args\":[\"api\",\"--adapter\",\"mobile\",\"seed\"],\"cwd\":\"" + cwd +
                "\",\"env\":{\"Shown\":\"caf\u00e9\",\"UNSET\":null,\"EMPTY\":\"\"}}\n");
}

// A copy of the program in a directory of the test's own, with stub-vop.dir beside it, finds
// the handshake directory in a run whose environment has no STUB_VOP_DIR.
TEST_F(Wine, ARunWithoutTheVariableTakesTheDirectoryFromTheFileBesideTheProgram) {
  TempDir dir;
  TempDir bin;
  dir.write("calls.jsonl", "");
  dir.write("fault-seed", "status 4\n");
  fs::copy_file(windows_binary(), bin / "vop.exe");
  bin.write("stub-vop.dir", windows_path(dir.path()) + "\r\n");
  Options o = options();
  o.env["STUB_VOP_DIR"] = std::nullopt;
  o.binary = (bin / "vop.exe").string();
  EXPECT_EQ(wine_run({"api", "--adapter", "mobile", "seed"}, o, 60s).status, 4);
  EXPECT_EQ(dir.read("calls.jsonl"),
            "{\"args\":[\"api\",\"--adapter\",\"mobile\",\"seed\"],\"fault\":\"fault-seed\","
            "\"answer\":1,\"env_cleared\":true}\n");
  // Without the file: the reply, and nothing logged.
  fs::remove(bin / "stub-vop.dir");
  EXPECT_EQ(wine_run({"api", "--adapter", "mobile", "seed"}, o, 60s).out, "SEEDED:stub\n");
  EXPECT_EQ(lines_of(dir.read("calls.jsonl")).size(), 1u);
}

// `count` runs of the program, let go at once, each with its arguments from `args_of`; their
// results in order.
std::vector<Result> run_together(
    std::size_t count, Options options,
    const std::function<std::vector<std::string>(std::size_t)>& args_of) {
  StartBarrier barrier;
  options.input = Options::Input::null;
  options.wrapper = barrier.wrapper();
  std::vector<std::unique_ptr<Child>> runs;
  for (std::size_t i = 0; i < count; ++i)
    runs.push_back(std::make_unique<Child>(args_of(i), options));
  barrier.release(count);
  std::vector<Result> results;
  for (auto& child : runs) {
    const auto result = child->wait(120s);
    results.push_back(result ? *result : Result{});
  }
  return results;
}

TEST_F(Wine, ExactlyOneEventAmongConcurrentPolls) {
  if (!StartBarrier::available()) GTEST_SKIP() << "flock(1) is missing (Debian: util-linux)";
  // Wine's starts are slow and uneven: even let go at once, two of these polls pass the
  // existence tests together in about half the rounds on a busy machine, so a publish that
  // replaces shows as a second event in some round of these.
  constexpr int kRounds = 10;
  constexpr std::size_t kPolls = 48;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(::testing::Message() << "round " << round);
    TempDir dir;
    dir.write("emit-event", "");
    Options o = options();
    o.env["STUB_VOP_DIR"] = windows_path(dir.path());
    const auto results = run_together(kPolls, o, [](std::size_t) {
      return std::vector<std::string>{"api", "--adapter", "mobile", "poll", "x"};
    });
    int events = 0;
    std::size_t started = 0;
    for (const Result& result : results) {
      // A run that Wine did not start never polled; the others must still give one event.
      if (wine_did_not_start(result)) continue;
      ++started;
      EXPECT_EQ(result.status, 0) << result.err;
      EXPECT_TRUE(result.out.empty() || result.out == kEvent) << result.out;
      events += result.out == kEvent;
    }
    if (started < kPolls) {
      std::fprintf(stderr, "note: Wine started %zu of %zu polls in this round\n", started, kPolls);
    }
    EXPECT_GE(started, kPolls / 2);
    EXPECT_EQ(events, 1);
    EXPECT_EQ(dir.read("event-emitted"), "1");
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"emit-event", "event-emitted"}));
  }
}

TEST_F(Wine, TemporariesOfKilledPollsAreRemoved) {
  // What polls killed half-way leave: a temporary of the program's own form. Names of that
  // form go; anything that only looks alike stays.
  TempDir dir;
  dir.write("emit-event", "");
  dir.write("event-emitted.9f3c2a61d0e4b857.tmp", "1");
  const std::vector<std::string> look_alikes = {"event-emitted.32.tmp", "event-emitted.notes.tmp",
                                                "event-emitted.9f3c2a61d0e4b8570.tmp"};
  for (const std::string& name : look_alikes) dir.write(name, "kept");
  Options o = options();
  o.env["STUB_VOP_DIR"] = windows_path(dir.path());
  const Result result = wine_run({"api", "--adapter", "mobile", "poll", "x"}, o, 60s);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, kEvent);
  EXPECT_EQ(dir.read("event-emitted"), "1");
  std::vector<std::string> expected = look_alikes;
  expected.insert(expected.end(), {"emit-event", "event-emitted"});
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(dir.entries(), expected);
}

TEST_F(Wine, ConcurrentRunsLoseNoCallLogLine) {
  if (!StartBarrier::available()) GTEST_SKIP() << "flock(1) is missing (Debian: util-linux)";
  // Wine carries out an append as a size look-up and a positioned write: unlocked, two runs let
  // go together write at one place and a line is lost.
  TempDir dir;
  dir.write("calls.jsonl", "");
  Options o = options();
  o.env["STUB_VOP_DIR"] = windows_path(dir.path());
  constexpr std::size_t kRuns = 100;
  const auto results = run_together(kRuns, o, [](std::size_t i) {
    // Appended, not joined with +: GCC 12 warns of a copy that cannot happen in the joined form
    // once other tests in this file change what it inlines.
    return std::vector<std::string>{"api", "--adapter", "mobile", "bind",
                                    std::string("v").append(std::to_string(i))};
  });
  std::vector<std::string> lines = lines_of(dir.read("calls.jsonl"));
  std::vector<std::string> expected;
  for (std::size_t i = 0; i < kRuns; ++i) {
    // A run that Wine did not start never logged.
    if (wine_did_not_start(results[i])) continue;
    EXPECT_EQ(results[i].status, 0) << results[i].err;
    expected.push_back("{\"args\":[\"api\",\"--adapter\",\"mobile\",\"bind\",\"v" +
                       std::to_string(i) + "\"]}");
  }
  std::sort(lines.begin(), lines.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(lines, expected);
}

TEST_F(Wine, OnlyAStreamMissingAtStartTakesWritesSilently) {
  // Wine hands a descriptor closed before the start over as the directory it opened in its
  // place: that stream is missing. One open for reading only is there, and a write to it fails.
  struct Case {
    std::string redirect;
    std::vector<std::string> args;
    int status;
    std::string report;  // in standard error, when there is one to read
  };
  const std::vector<std::string> list = {"endpoint", "list", "--json", "--show-all"};
  const Case cases[] = {
      {"1</dev/null", list, 101, "\nfailed printing to stdout: "},
      {"2</dev/null", {"nothing"}, 101, ""},
      {"1>&-", list, 0, ""},
      {"2>&-", {"nothing"}, 2, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.redirect);
    Options o = options();
    o.wrapper = {"sh", "-c", "exec \"$@\" " + c.redirect, "sh"};
    const Result result = wine_run(c.args, o, 60s);
    EXPECT_EQ(result.status, c.status) << result.err;
    EXPECT_EQ(result.out, "");
    EXPECT_NE(result.err.find(c.report), std::string::npos) << result.err;
  }
}

TEST_F(Wine, FaultFiles) {
  const std::vector<std::string> seed = {"api", "--adapter", "mobile", "seed"};
  auto in = [](const TempDir& dir) {
    Options o = options();
    o.env["STUB_VOP_DIR"] = windows_path(dir.path());
    return o;
  };
  for (const FaultCase& c : kFaultCases) {
    // Status 1 with nothing printed is what wine_run takes for a start that Wine failed.
    if (c.status == 1 && c.out.empty() && c.err.empty()) continue;
    SCOPED_TRACE(c.file.substr(0, 60));
    TempDir dir;
    dir.write("fault-seed", c.file);
    const Result result = wine_run(seed, in(dir), 60s);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, c.err);
  }
  for (const WrongFaultFile& c : kWrongFaultFiles) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    dir.write("fault-seed", c.file);
    const Result result = wine_run(seed, in(dir), 60s);
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.err, c.diagnostic(windows_path(dir / "fault-seed")));
  }
  {
    SCOPED_TRACE("a directory is no fault file");
    TempDir dir;
    fs::create_directory(dir / "fault-seed");
    EXPECT_EQ(wine_run(seed, in(dir), 60s).out, "SEEDED:stub\n");
  }
  {
    SCOPED_TRACE("a poll's fault leaves the arming; send still reads and logs its input");
    TempDir dir;
    dir.write("emit-event", "");
    dir.write("calls.jsonl", "");
    dir.write("fault-poll", "stdout nothing to see\nstatus 0\n");
    dir.write("fault-send", "stderr refused\nstatus 5\n");
    const Result polled = wine_run({"api", "--adapter", "mobile", "poll", "x"}, in(dir), 60s);
    EXPECT_EQ(polled.out, "nothing to see\n");
    EXPECT_FALSE(dir.has("event-emitted"));
    Options o = in(dir);
    o.input_data = std::string(20000, '\xff');
    const Result sent = wine_run({"send", "hi"}, o, 60s);
    EXPECT_EQ(sent.status, 5);
    EXPECT_EQ(sent.err, "refused\n");
    std::string base64;
    for (int i = 0; i < 16 * 1024 / 3; ++i) base64 += "////";
    EXPECT_EQ(dir.read("calls.jsonl"),
              R"({"args":["api","--adapter","mobile","poll","x"],"fault":"fault-poll","answer":1})"
              "\n"
              R"({"args":["send","hi"],"fault":"fault-send","answer":1,"stdin_base64":")" +
                  base64 + R"(/w==","stdin_bytes":20000,"stdin_truncated":true})" + "\n");
  }
  {
    SCOPED_TRACE("send decides on its input once it has ended");
    TempDir dir;
    dir.write("fault-send", "input-contains retry\nstatus 75\ncase\nwords 2\nstdout-bytes DQo=\n");
    Options o = in(dir);
    o.input_data = std::string(100000, 'x') + "retry";
    EXPECT_EQ(wine_run({"send", "hi"}, o, 60s).status, 75);
    o.input_data = "rety";
    const Result other = wine_run({"send", "hi"}, o, 60s);
    EXPECT_EQ(other.status, 1);
    EXPECT_EQ(other.out, "\r\n");
  }
}

// The same answers in turn as on Linux; a signal ends the run with the status a Windows
// program ended that way gets.
TEST_F(Wine, AnswersInTurn) {
  const std::vector<std::string> seed = {"api", "--adapter", "mobile", "seed"};
  for (const AnswersInTurn& c : kAnswersInTurn) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    dir.write("fault-seed", c.file);
    Options o = options();
    o.env["STUB_VOP_DIR"] = windows_path(dir.path());
    for (std::size_t i = 0; i < c.runs.size(); ++i) {
      SCOPED_TRACE(i + 1);
      const Answered& expected = c.runs[i];
      const Result result = run(seed, o, 60s);
      EXPECT_EQ(result.status, expected.signal != 0 ? expected.windows_status : expected.status);
      EXPECT_EQ(result.out, expected.out);
      EXPECT_EQ(result.err, expected.err);
    }
  }
}

TEST_F(Wine, EachAnswerIsUsedByOneOfConcurrentRuns) {
  if (!StartBarrier::available()) GTEST_SKIP() << "flock(1) is missing (Debian: util-linux)";
  TempDir dir;
  dir.write("calls.jsonl", "");
  constexpr std::size_t kAnswers = 20;
  dir.write("fault-seed", numbered_answers(kAnswers));
  Options o = options();
  o.env["STUB_VOP_DIR"] = windows_path(dir.path());
  constexpr std::size_t kRuns = 40;
  const auto results = run_together(kRuns, o, [](std::size_t) {
    return std::vector<std::string>{"api", "--adapter", "mobile", "seed"};
  });
  std::map<int, int> printed;
  std::size_t started = 0;
  for (const Result& result : results) {
    if (wine_did_not_start(result)) continue;
    ++started;
    EXPECT_EQ(result.status, 3) << result.err;
    ++printed[std::atoi(result.out.c_str())];
  }
  // Every run that started took the next answer: none twice, none skipped.
  for (std::size_t i = 1; i < kAnswers && i <= started; ++i) EXPECT_EQ(printed[i], 1) << i;
  if (started >= kAnswers) {
    EXPECT_EQ(printed[kAnswers], static_cast<int>(started - kAnswers + 1));
  }
}

TEST_F(Wine, OnceFaultsOneOfConcurrentRuns) {
  if (!StartBarrier::available()) GTEST_SKIP() << "flock(1) is missing (Debian: util-linux)";
  TempDir dir;
  dir.write("fault-seed", "once\nstdout taken\nstatus 3\n");
  Options o = options();
  o.env["STUB_VOP_DIR"] = windows_path(dir.path());
  const auto results = run_together(24, o, [](std::size_t) {
    return std::vector<std::string>{"api", "--adapter", "mobile", "seed"};
  });
  int faulted = 0;
  for (const Result& result : results) {
    // A run that Wine did not start never looked for the file.
    if (wine_did_not_start(result)) continue;
    if (result.status == 3) {
      ++faulted;
      EXPECT_EQ(result.out, "taken\n");
    } else {
      EXPECT_EQ(result.out, "SEEDED:stub\n") << result.err;
    }
  }
  EXPECT_EQ(faulted, 1);
  // The file stays where the test put it, with the count of its answers beside it; one put in
  // its place answers afresh.
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{".stub-vop", "fault-seed"}));
  dir.write("fault-seed.new", "once\nstdout again\nstatus 4\n");
  fs::rename(dir / "fault-seed.new", dir / "fault-seed");
  const std::vector<std::string> seed = {"api", "--adapter", "mobile", "seed"};
  EXPECT_EQ(wine_run(seed, o, 60s).status, 4);
  EXPECT_EQ(wine_run(seed, o, 60s).out, "SEEDED:stub\n");
  EXPECT_TRUE(dir.has("fault-seed"));
}

// The count is one step for every run: its lock is taken before the look at its size and held
// until after the byte that raises it. Wine's own trace of the file calls shows the order.
TEST_F(Wine, TheCountIsLockedFromTheLookAtItsSizeToItsByte) {
  TempDir dir;
  dir.write("fault-seed", "status 1\nthen\nstatus 2\n");
  Options o = options();
  o.env["STUB_VOP_DIR"] = windows_path(dir.path());
  o.env["WINEDEBUG"] = "-all,trace+file";
  const Result result = run({"api", "--adapter", "mobile", "seed"}, o, 60s);
  ASSERT_EQ(result.status, 1) << result.err.substr(0, 2000);
  // The count's handle, then the calls on it in order.
  const std::vector<std::string> lines = lines_of(result.err);
  std::string handle;
  bool opening = false;
  for (const std::string& line : lines) {
    if (line.find("CreateFileW L\"") != std::string::npos) {
      opening = line.find(".stub-vop\\\\fault-seed.") != std::string::npos;
    } else if (opening && line.find("CreateFileW returning ") != std::string::npos) {
      handle = line.substr(line.rfind(' ') + 1);
      break;
    }
  }
  ASSERT_FALSE(handle.empty()) << "the count was never opened";
  const std::string short_handle = "0x" + handle.substr(handle.find_first_not_of('0'));
  std::vector<std::string> steps;
  for (const std::string& line : lines) {
    if (line.find("LockFileEx " + handle) != std::string::npos) steps.push_back("lock");
    if (line.find("NtQueryInformationFile (" + short_handle + ",") != std::string::npos) {
      steps.push_back("look");
    }
    if (line.find(":WriteFile " + handle) != std::string::npos) steps.push_back("write");
    if (line.find("NtUnlockFile " + short_handle + " ") != std::string::npos) {
      steps.push_back("unlock");
    }
  }
  // Looks before the lock (what the file is) are allowed; the one that reads the size is not.
  const auto lock = std::find(steps.begin(), steps.end(), "lock");
  ASSERT_NE(lock, steps.end()) << "the count was never locked";
  // Up to the count's unlock: its handle's number may come again for a file opened after it.
  const auto unlock = std::find(lock, steps.end(), "unlock");
  const std::vector<std::string> under_lock(lock, unlock == steps.end() ? unlock : unlock + 1);
  EXPECT_EQ(under_lock, (std::vector<std::string>{"lock", "look", "write", "unlock"}));
}

// What the Windows program refuses for a count that is not its own, naming it.
TEST_F(Wine, ACountInAnyOtherStateIsRefusedAndNamed) {
  const std::vector<std::string> seed = {"api", "--adapter", "mobile", "seed"};
  for (const CountState& c : kCountStates) {
    if (!c.on_windows) continue;
    SCOPED_TRACE(c.name);
    TempDir dir;
    // Not status 1: a run that ends with it and prints nothing is one that wine_run tries again.
    dir.write("fault-seed", "status 3\nthen\nstatus 4\n");
    Options o = options();
    o.env["STUB_VOP_DIR"] = windows_path(dir.path());
    ASSERT_EQ(wine_run(seed, o, 60s).status, 3);
    // The count, beside the copy of the file that the run kept.
    std::vector<fs::path> counts;
    for (const auto& entry : fs::directory_iterator(dir / ".stub-vop")) {
      const std::string name = entry.path().filename().string();
      if (name.size() == std::string("fault-seed.").size() + 16) counts.push_back(entry.path());
    }
    ASSERT_EQ(counts.size(), 1u);
    c.prepare(dir, counts[0]);
    const Result result = wine_run(seed, o, 60s);
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.out, "");
    const std::string named = windows_path(dir / ".stub-vop") +
                              (c.in_directory ? "" : "\\" + counts[0].filename().string());
    EXPECT_EQ(result.err, "stub-vop: " + windows_path(dir / "fault-seed") +
                              ": cannot keep the count of its answers in " + named + ": " +
                              c.reason + "\n");
  }
}

TEST_F(Wine, FollowStreamEndsWith101WhenTheReaderGoes) {
  Child child({"endpoint", "digest", "star-1", "--follow", "--json"}, options());
  EXPECT_EQ(child.read_line(60s), kRecord1);
  EXPECT_EQ(child.read_line(5s), kRecord2);
  EXPECT_EQ(child.read_line(5s), "\n");
  EXPECT_EQ(child.read_line(5s), "\n");
  child.close_stdout();
  const auto result = child.wait(10s);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 101);
  EXPECT_NE(result->err.find("\nfailed printing to stdout: "), std::string::npos) << result->err;
}

TEST_F(Wine, SendWaitsForTheEndOfItsInput) {
  Child child({"send", "later"}, options());
  child.write_stdin("part of the input");
  EXPECT_EQ(child.read_stdout(1, 2s), "");
  child.close_stdin();
  const auto result = child.wait(30s);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 0);
  EXPECT_EQ(result->out, "QUEUED:later\n");
}

// The call log's lock is taken only once a run's line is ready: a `send` that waits for its
// input keeps no other run from answering.
TEST_F(Wine, AWaitingSendHoldsNoOtherRunBack) {
  TempDir dir;
  dir.write("calls.jsonl", "");
  Options o = options();
  o.env["STUB_VOP_DIR"] = windows_path(dir.path());
  Child waiting({"send", "later"}, o);
  std::this_thread::sleep_for(3s);  // started, and waiting on its input
  for (int i = 0; i < 3; ++i) {
    const Result seed = wine_run({"api", "--adapter", "mobile", "seed"}, o, 20s);
    EXPECT_EQ(seed.status, 0) << "a run waited on another run's input";
    EXPECT_EQ(seed.out, "SEEDED:stub\n");
  }
  waiting.close_stdin();
  const auto sent = waiting.wait(30s);
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->out, "QUEUED:later\n");
  const std::vector<std::string> lines = lines_of(dir.read("calls.jsonl"));
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines.back(), R"({"args":["send","later"],"stdin":"","stdin_bytes":0})");
}

TEST_F(Wine, ListenStaysUntilKilled) {
  Child child({"api", "--adapter", "mobile", "listen"}, options());
  EXPECT_EQ(child.read_line(60s), "READY:stub\n");
  EXPECT_FALSE(child.wait(1s));
  child.send_signal(SIGKILL);
  ASSERT_TRUE(child.wait(10s));
}

// The file of a waiting run is there for exactly as long as the run lives: the system removes it
// however the process ends, a kill included.
// The companion ends a run left alive the Windows way: the process opened by its pid, its file
// looked at again, TerminateProcess through that handle, and the file's going as the proof.
TEST_F(Wine, TheCompanionEndsALiveRunExactly) {
  const fs::path companion = fs::path(windows_binary()).parent_path() / "stub-vop-check.exe";
  if (!fs::exists(companion)) GTEST_SKIP() << companion.string() << " is not built";
  TempDir dir;
  dir.write("calls.jsonl", "");
  Options o = options();
  o.env["STUB_VOP_DIR"] = windows_path(dir.path());
  Child child({"api", "--adapter", "mobile", "listen"}, o);
  EXPECT_EQ(child.read_line(60s), "READY:stub\n");
  Options check = options();
  check.binary = companion.string();
  const Result verdict = run({"--end", windows_path(dir.path())}, check, 60s);
  EXPECT_EQ(verdict.status, 1) << verdict.out << verdict.err;
  EXPECT_NE(verdict.out.find(R"({"kind":"alive","allowed":false,)"), std::string::npos)
      << verdict.out;
  EXPECT_NE(verdict.out.find(R"("ended":true,"forced":true})"), std::string::npos) << verdict.out;
  EXPECT_TRUE(child.wait(20s)) << "the run lives on";
  // Nothing is left for a second look.
  const Result again = run({windows_path(dir.path())}, check, 60s);
  EXPECT_EQ(again.status, 0) << again.out;
}

TEST_F(Wine, AWaitingRunIsListedForExactlyAsLongAsItLives) {
  TempDir dir;
  Options o = options();
  o.env["STUB_VOP_DIR"] = windows_path(dir.path());
  auto runs = [&] {
    std::vector<std::pair<fs::path, std::string>> found;
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(dir / ".stub-vop", ignored)) {
      if (entry.path().filename().string().rfind("run-", 0) == 0) {
        found.push_back({entry.path(), dir.read(".stub-vop/" + entry.path().filename().string())});
      }
    }
    return found;
  };
  auto gone_within = [&](std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!runs().empty() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(50ms);
    }
    return runs().empty();
  };
  {
    Child child({"api", "--adapter", "mobile", "listen"}, o);
    EXPECT_EQ(child.read_line(60s), "READY:stub\n");
    const auto listed = runs();
    ASSERT_EQ(listed.size(), 1u);
    // "run-<pid>-<16 hex digits>", and the pid is the one the line holds.
    const std::string name = listed[0].first.filename().string();
    const std::size_t dash = name.find('-', 4);
    ASSERT_EQ(name.rfind("run-", 0), 0u) << name;
    ASSERT_NE(dash, std::string::npos) << name;
    EXPECT_EQ(name.size() - dash - 1, 16u) << name;
    EXPECT_EQ(name.find_first_not_of("0123456789abcdef", dash + 1), std::string::npos) << name;
    const std::string pid = name.substr(4, dash - 4);
    EXPECT_FALSE(pid.empty());
    EXPECT_EQ(pid.find_first_not_of("0123456789"), std::string::npos) << name;
    EXPECT_EQ(listed[0].second,
              "{\"pid\":" + pid + ",\"args\":[\"api\",\"--adapter\",\"mobile\",\"listen\"]}\n");
    child.send_signal(SIGKILL);
    ASSERT_TRUE(child.wait(10s));
    EXPECT_TRUE(gone_within(20s)) << "a killed run's file stayed";
  }
  dir.write("fault-seed", "stdout early\ndelay 1500\nstatus 3\n");
  Child child({"api", "--adapter", "mobile", "seed"}, o);
  EXPECT_EQ(child.read_line(60s), "early\n");
  EXPECT_EQ(runs().size(), 1u);
  const auto result = child.wait(30s);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 3);
  EXPECT_TRUE(gone_within(20s));
  // A run that never waits makes none.
  EXPECT_EQ(wine_run({"endpoint", "list", "--json", "--show-all"}, o, 60s).status, 0);
  EXPECT_TRUE(runs().empty());
}

// A test's directory bounds how long a run may wait, as on Linux: past the bound the run ends
// itself with its line and status 124, and its file goes; an answer's `on-term status` beside
// it, whose end shares the run's states with the bound, changes nothing while no request comes.
TEST_F(Wine, AWaitingRunEndsItselfPastTheBound) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string fault_name, fault, first_line;
  };
  const Case cases[] = {
      {"listen", {"api", "--adapter", "mobile", "listen"}, "", "", "READY:stub\n"},
      {"an answer that ends on a request",
       {"endpoint", "list", "--json", "--show-all"},
       "fault-list",
       "stdout waiting\non-term status 7\nhang\n",
       "waiting\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    dir.write("wait-limit", "1500\n");
    if (!c.fault_name.empty()) dir.write(c.fault_name, c.fault);
    Options o = options();
    o.env["STUB_VOP_DIR"] = windows_path(dir.path());
    Child child(c.args, o);
    EXPECT_EQ(child.read_line(60s), c.first_line);
    const auto result = child.wait(60s);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 124);
    EXPECT_EQ(result->err, "stub-vop: waited 1500 ms, as long as " +
                               windows_path(dir / "wait-limit") +
                               " lets a run wait: ended with status 124\n");
    // Its file is gone.
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(dir / ".stub-vop", ignored)) {
      EXPECT_NE(entry.path().filename().string().rfind("run-", 0), 0u) << entry.path();
    }
  }
}

// A `send` whose input is the null device (`<NUL`, Python's subprocess.DEVNULL) finds its end
// at once: like one whose input has ended, it never waits and writes nothing for it.
TEST_F(Wine, ASendWhoseInputIsTheNullDeviceWritesNothing) {
  for (const bool through_cmd : {false, true}) {
    SCOPED_TRACE(through_cmd ? "cmd /c ... <NUL" : "the null device as its input");
    TempDir dir;
    Options o = options();
    o.env["STUB_VOP_DIR"] = windows_path(dir.path());
    o.input = Options::Input::null;
    std::vector<std::string> args = {"send", "m"};
    if (through_cmd) {
      o.binary = "cmd";
      args = {"/c", windows_path(windows_binary()) + " send m <NUL"};
    }
    const Result result = wine_run(args, o, 60s);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "QUEUED:m\n");
    EXPECT_TRUE(dir.entries().empty()) << dir.entries()[0];
  }
}

// `on-term status` ends the run within a bound even while a write holds it (a client that
// reads only once the run has ended), as on Linux. Wine hands SIGINT to the program as Ctrl+C.
TEST_F(Wine, ARequestEndsTheRunWithinABoundWhileAWriteHoldsIt) {
  const auto ends_within = [](Child& child, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (child.running() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    return !child.running();
  };
  // A command line holds at most 32 KiB: the answer's line fills the pipe, the reply goes past.
  const std::string word(30000, 'w');
  const std::string on_term = "on-term status 3\non-term stderr bye\non-term stdout after\n";
  const std::string past_the_pipe = "stdout " + std::string(50000, 'x') + "\nreply\nhang\n";
  const std::string shown = std::string(50000, 'x') + "\nBOUND:" + word + " token=mock-gw-secret\n";
  struct Case {
    std::string name;
    std::string fault;
    bool read;  // the client reads as it comes, so that the write completes
    int status;
    std::string err;
  };
  const Case cases[] = {
      {"the reply is held", on_term + past_the_pipe, false, 3, "bye\n"},
      {"the reply is read", on_term + past_the_pipe, true, 3, "bye\n"},
      // The line and the reply fit the pipe, and the end's own line, once the run waits, does
      // not.
      {"the end's own line is held",
       "on-term status 4\non-term stderr first\non-term stdout " + std::string(10000, 'y') +
           "\non-term stderr last\nstdout " + std::string(30000, 'x') + "\nreply\nhang\n",
       false, 4, "first\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    dir.write("fault-bind", c.fault);
    Options o = options();
    o.env["STUB_VOP_DIR"] = windows_path(dir.path());
    Child child({"api", "--adapter", "mobile", "bind", word}, o);
    std::this_thread::sleep_for(3s);  // Wine has started it, and the pipe is full
    ASSERT_TRUE(child.running());
    child.send_signal(SIGINT);
    if (c.read) {
      EXPECT_TRUE(child.read_stdout(shown.size(), 30s) == shown);  // not shown: 80 KB
    } else {
      EXPECT_TRUE(ends_within(child, 10s)) << "held in a write";
    }
    const auto result = child.wait(30s);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, c.status);
    EXPECT_EQ(result->err, c.err);
    if (c.read) {
      EXPECT_EQ(result->out, "after\n");
    }
  }
}

TEST_F(Wine, ConsoleTakesWholeCharactersAndCtrlZEndsInput) {
  // Written to the console as UTF-16; the terminal shows it as UTF-8 again.
  const auto [bound, bound_status] =
      on_console({"api", "--adapter", "mobile", "bind", "caf\u00e9 \u4e2d"}, "");
  EXPECT_EQ(bound_status, 0);
  EXPECT_NE(bound.find("BOUND:caf\u00e9 \u4e2d token=mock-gw-secret\n"), std::string::npos)
      << bound;

  // Ctrl-Z alone on a read ends send's input; a line before it does not.
  const auto [queued, queued_status] = on_console({"send", "typed"}, "a line\r\x1a");
  EXPECT_EQ(queued_status, 0) << queued;
  EXPECT_NE(queued.find("QUEUED:typed\n"), std::string::npos) << queued;
}

// A console control event, sent with GenerateConsoleCtrlEvent on the console that the client
// shares with the run, does what the answer's `on-term` says while the run waits: sent to the
// process group the client started the run in, or to the client's own group, which the run is
// in when it was started without one (as Ctrl+C typed at the console reaches it). Without
// `on-term` the event ends the run as it ends any program (Ctrl+C's status). Ctrl+Break is sent
// the same way, but Wine carries only Ctrl+C between processes (its server takes any other event
// for one it does not implement, and GenerateConsoleCtrlEvent fails with error 6): a case that
// this Wine cannot send says so and checks nothing, and checks on a Wine that can.
TEST_F(Wine, OnTermAnswersAConsoleControlEventWhileTheRunWaits) {
  const fs::path sender = STUB_VOP_CTRL_EVENT_SENDER;
  if (sender.empty() || !fs::exists(sender)) {
    GTEST_SKIP() << "console-ctrl-event.exe is not built (it needs x86_64-w64-mingw32-g++)";
  }
  const std::string ends = "stdout waiting\non-term status 7\non-term stdout bye\nhang\n";
  const std::string ignores = "stdout waiting\non-term ignore\nhang\n";
  struct Case {
    std::string event;  // "c" or "break"
    std::string group;  // "own-group" or "shared-group"
    std::string fault;
    std::string then;   // what the console shows after the run's first line
    bool whole = true;  // or only its start
  };
  const Case cases[] = {
      {"c", "own-group", ends, "bye\nsent:ended:7\n"},
      {"c", "own-group", ignores, "sent:still-running\n"},
      {"c", "shared-group", ends, "bye\nsent:ended:7\n"},
      {"c", "shared-group", ignores, "sent:still-running\n"},
      // Ended by the system's own handler: Windows' ends with STATUS_CONTROL_C_EXIT, Wine's with 0.
      {"c", "shared-group", "stdout waiting\nhang\n", "sent:ended:", false},
      {"break", "own-group", ends, "bye\nsent:ended:7\n"},
      {"break", "own-group", ignores, "sent:still-running\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.event + ", " + c.group + ": " + c.fault);
    TempDir dir, ready;
    dir.write("fault-list", c.fault);
    const std::vector<std::string> words = {sender.string(),
                                            c.event,
                                            c.group,
                                            "3000",
                                            windows_path(ready / "waits"),
                                            windows_path(windows_binary()),
                                            "endpoint",
                                            "list",
                                            "--json",
                                            "--show-all"};
    // The event goes once the run has shown that it waits.
    const auto [shown, status] =
        on_console(words, {{"STUB_VOP_DIR", windows_path(dir.path())}},
                   [&](int, const std::string& so_far, Clock::duration) {
                     if (so_far.find("waiting\n") != std::string::npos && !ready.has("waits")) {
                       ready.write("waits", "");
                     }
                   });
    EXPECT_EQ(status, 0) << shown;
    const std::size_t first = shown.find("waiting\n");
    ASSERT_NE(first, std::string::npos) << shown;
    const std::string then = shown.substr(first + 8);
    if (c.event == "break" && then.rfind("not-sent:", 0) == 0) {
      std::fprintf(stderr, "note: this Wine cannot send Ctrl+Break (%s)\n",
                   then.substr(0, then.find('\n')).c_str());
      continue;
    }
    EXPECT_EQ(c.whole ? then : then.substr(0, c.then.size()), c.then) << shown;
  }
}

TEST_F(Wine, FailedWritesGive101) {
  Options full = options();
  full.output = Options::Output::path;
  full.output_path = "/dev/full";
  const Result result = wine_run({"endpoint", "list", "--json", "--show-all"}, full, 60s);
  EXPECT_EQ(result.status, 101);
  EXPECT_NE(result.err.find("\nfailed printing to stdout: "), std::string::npos) << result.err;
  EXPECT_NE(result.err.find(" (os error "), std::string::npos);
  // The system's message ends in a line break of its own; the report is still three lines,
  // the message with its error number on the second.
  EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 3) << result.err;
  EXPECT_EQ(result.err.find('\r'), std::string::npos) << result.err;
  const auto second = result.err.find('\n') + 1;
  const auto third = result.err.find('\n', second);
  EXPECT_EQ(result.err.substr(third - 1, 1), ")") << result.err;

  Options closed = options();
  closed.output = Options::Output::closed;
  EXPECT_EQ(wine_run({"endpoint", "list", "--json", "--show-all"}, closed, 60s).status, 0);
}

}  // namespace
}  // namespace stub_vop::testing

int main(int argc, char** argv) {
  using namespace std::string_view_literals;
  if (argc == 3 && argv[1] == "--make-prefix"sv) {
    return stub_vop::testing::make_prefix(argv[2]);
  }
  if (argc == 3 && argv[1] == "--remove-prefix"sv) {
    return stub_vop::testing::remove_prefix(argv[2]);
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
