// Hostile and unlucky environments: a file-size limit, a kill half-way through the record,
// input left non-blocking, sleeps that a sandbox refuses, a standard stream open for the wrong
// direction. Nothing is lost, nothing floods, every failure is reported.
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "support/child.hpp"
#include "support/replies.hpp"
#include "support/temp_dir.hpp"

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

TEST(Hostile, RecordBeyondTheFileSizeLimitLeavesTheDirectoryArmed) {
  TempDir dir;
  dir.write("emit-event", "");
  Options options;
  options.wrapper = shell("ulimit -f 0 && exec \"$@\"");
  options.env["STUB_VOP_DIR"] = dir.path().string();
  const Result limited = run(kPoll, options);
  EXPECT_EQ(limited.signal, 0);
  EXPECT_EQ(limited.status, 0);
  EXPECT_EQ(limited.out, "");
  EXPECT_FALSE(dir.has("event-emitted"));

  options.wrapper.clear();
  EXPECT_EQ(run(kPoll, options).out, kEvent);
  EXPECT_EQ(dir.read("event-emitted"), "1");
}

// Whatever system call of the poll the process is killed at, the record is either absent (and
// the next poll fires) or complete; never empty.
TEST(Hostile, KilledAnywhereInTheRecordWriteLosesNoEvent) {
  if (!strace_works()) GTEST_SKIP() << "strace is missing or may not trace here";
  // Each C library has its own choice among the variants of a call.
  for (const std::string call :
       {"open,openat", "write", "close", "link,linkat", "unlink,unlinkat"}) {
    SCOPED_TRACE(call);
    TempDir dir;
    dir.write("emit-event", "");
    Options options;
    options.env["STUB_VOP_DIR"] = dir.path().string();
    options.wrapper = {
        "strace", "-qq",           "-o", "/dev/null",
        "-e",     "trace=" + call, "-e", "inject=" + call + ":signal=SIGKILL:when=1"};
    const Result killed = run(kPoll, options);
    EXPECT_NE(killed.status, 0) << "the injection did not kill the poll";
    options.wrapper.clear();
    if (dir.has("event-emitted")) {
      EXPECT_EQ(dir.read("event-emitted"), "1");
    } else {
      EXPECT_EQ(run(kPoll, options).out, kEvent);
      EXPECT_EQ(dir.read("event-emitted"), "1");
    }
    // Nothing but the two markers is left behind.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir.path())) ++entries;
    EXPECT_LE(entries, 3u);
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
