// How replies survive closed, full and vanished streams.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/child.hpp"
#include "support/lines.hpp"
#include "support/temp_dir.hpp"

namespace stub_vop::testing {
namespace {

const std::vector<std::string> kList = {"endpoint", "list", "--json", "--show-all"};

TEST(Console, MissingStdoutVanishesSilently) {
  Options options;
  options.output = Options::Output::closed;
  const Result result = run(kList, options);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");
}

// Checks a failure report line by line: a header naming the thread and the place of the failing
// operation (a source file of the program, a line in it, and that line holds `operation` when
// one is given), the message on a line of its own, and the note on how to see a stack trace.
void expect_report(const std::string& err, const std::string& message,
                   const std::string& operation) {
  ASSERT_FALSE(err.empty());
  EXPECT_EQ(err.back(), '\n') << err;
  const std::vector<std::string> lines = lines_of(err);
  ASSERT_EQ(lines.size(), 3u) << err;

  // thread 'main' failed at <file>:<line>:
  const std::string head = "thread 'main' failed at ";
  ASSERT_EQ(lines[0].rfind(head, 0), 0u) << lines[0];
  ASSERT_EQ(lines[0].back(), ':') << lines[0];
  const std::string place = lines[0].substr(head.size(), lines[0].size() - head.size() - 1);
  const std::size_t colon = place.rfind(':');
  ASSERT_NE(colon, std::string::npos) << lines[0];
  const std::string file = place.substr(0, colon);
  const std::string number = place.substr(colon + 1);
  ASSERT_FALSE(number.empty()) << lines[0];
  ASSERT_EQ(number.find_first_not_of("0123456789"), std::string::npos) << lines[0];
  const std::size_t line = std::stoul(number);
  ASSERT_GT(line, 0u) << lines[0];
  EXPECT_EQ(file.rfind("src/", 0), 0u) << file;
  std::ifstream source(std::filesystem::path(STUB_VOP_SOURCE_DIR) / file);
  ASSERT_TRUE(source) << file << " is not a source of the program";
  std::string text;
  for (std::size_t n = 0; n < line && std::getline(source, text); ++n) {
  }
  ASSERT_TRUE(source) << file << " has no line " << line;
  EXPECT_NE(text.find(operation), std::string::npos) << file << ":" << line << ": " << text;

  EXPECT_EQ(lines[1], message);
  EXPECT_EQ(lines[2],
            "note: no stack trace is recorded; run the command under `gdb -ex run -ex bt --args` "
            "to see one");
}

// strace makes the first write of the run fail as given (an errno, or a write that takes
// nothing): the writes of the report that follows go through.
std::vector<std::string> first_write(const std::string& effect) {
  return {"strace", "-qq",         "-o", "/dev/null",
          "-e",     "trace=write", "-e", "inject=write:" + effect + ":when=1"};
}

// A run whose writes fail, and the report it ends with.
struct WriteFailure {
  std::string name;
  std::vector<std::string> args;
  Options options;
  std::string message;
  std::string operation;
};

void expect_write_failure(const WriteFailure& c) {
  SCOPED_TRACE(c.name);
  const Result result = run(c.args, c.options);
  EXPECT_EQ(result.signal, 0);
  EXPECT_EQ(result.status, 101);
  expect_report(result.err, c.message, c.operation);
}

TEST(Console, WriteFailuresEndWithTheReportAnd101) {
  Options full;
  full.output = Options::Output::path;
  full.output_path = "/dev/full";
  Options reader_gone;
  reader_gone.output = Options::Output::broken_pipe;
  const WriteFailure cases[] = {
      {"full device", kList, full,
       "failed printing to stdout: No space left on device (os error 28)", "print_reply"},
      {"reader gone", kList, reader_gone, "failed printing to stdout: Broken pipe (os error 32)",
       "print_reply"},
      {"argument not UTF-8",
       {"endpoint", "list", "--json", "\xff"},
       {},
       R"(command-line argument is not valid UTF-8: "\xff")",
       ""},
  };
  for (const WriteFailure& c : cases) expect_write_failure(c);
}

// Failures that only strace can make: a write that takes nothing, and a write to standard error
// that fails.
TEST(Console, InjectedWriteFailuresEndWithTheReportAnd101) {
  if (emulated() || !strace_works()) GTEST_SKIP() << "strace is missing or may not trace here";
  Options stdout_fails;
  stdout_fails.wrapper = first_write("error=ENOSPC");
  Options stdout_takes_nothing;
  stdout_takes_nothing.wrapper = first_write("retval=0");
  const std::vector<std::string> digest = {"endpoint", "digest", "7", "--json"};
  const WriteFailure cases[] = {
      // A reply of one part goes out directly; one of several parts through the buffer.
      {"direct write takes nothing", kList, stdout_takes_nothing,
       "failed printing to stdout: failed to write whole buffer", "print_reply"},
      {"buffered write takes nothing", digest, stdout_takes_nothing,
       "failed printing to stdout: failed to write the buffered data", "print_reply"},
      {"refusal fails",
       {"nothing"},
       stdout_fails,
       "failed printing to stderr: No space left on device (os error 28)",
       "print_diagnostic"},
      {"refusal takes nothing",
       {"nothing"},
       stdout_takes_nothing,
       "failed printing to stderr: failed to write whole buffer",
       "print_diagnostic"},
  };
  for (const WriteFailure& c : cases) expect_write_failure(c);
}

// A parent may leave a shared output non-blocking: a reply larger than the pipe then waits for
// its reader, however late, instead of taking "try again" for a failure.
TEST(Console, FullNonBlockingOutputWaitsForALateReader) {
  // Over the 64 KiB that a pipe holds, under the 128 KiB that one argument may have.
  const std::string value(100 * 1024, 'v');
  const std::string reply = "BOUND:" + value + " token=mock-gw-secret\n";
  Options options;
  options.output_nonblocking = true;
  Child child({"api", "--adapter", "mobile", "bind", value}, options);
  child.close_stdin();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(child.running()) << "ended before its reply was read";
  const std::string out = child.read_stdout(reply.size(), std::chrono::seconds(10));
  EXPECT_EQ(out.size(), reply.size());
  EXPECT_TRUE(out == reply);  // not shown: 100 KiB
  const auto result = child.wait(std::chrono::seconds(10));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 0) << result->err;
  EXPECT_EQ(result->out, "");
}

TEST(Console, ClosedStandardDescriptorsAreNotReused) {
  // With stdin, stdout and stderr all closed, the reply and the refusal still end normally...
  for (const auto& [args, status] :
       {std::pair{kList, 0}, std::pair{std::vector<std::string>{"x"}, 2}}) {
    Options options;
    options.input = Options::Input::closed;
    options.output = Options::Output::closed;
    options.error_path = "/nonexistent/so/closed";
    EXPECT_EQ(run(args, options).status, status);
  }
  // ...and no file the program opens takes a closed stream's place: the call log opened as
  // descriptor 1 would receive the reply.
  TempDir dir;
  dir.write("calls.jsonl", "");
  Options options;
  options.input = Options::Input::closed;
  options.output = Options::Output::closed;
  options.env["STUB_VOP_DIR"] = dir.path().string();
  const TracedRun traced = run_tracing_opens(kList, options, dir.path().string());
  EXPECT_EQ(traced.result.status, 0);
  if (!traced.opened) GTEST_SKIP() << "strace is missing or may not trace here";
  ASSERT_FALSE(traced.opened->empty());
  for (int fd : *traced.opened) EXPECT_GE(fd, 3);
  EXPECT_EQ(dir.read("calls.jsonl"), R"({"args":["endpoint","list","--json","--show-all"]})"
                                     "\n");
}

}  // namespace
}  // namespace stub_vop::testing

namespace stub_vop::testing {
namespace {

// A reader of a pipe sees each reply whole: a reply under 1024 bytes made of several parts
// still reaches the system in one write. Watched with strace where it is installed.
TEST(Console, ShortRepliesGoOutInOneWrite) {
  if (!strace_works()) {
    GTEST_SKIP() << "strace is missing or may not trace here";
  }
  const std::vector<std::vector<std::string>> commands = {
      {"api", "--adapter", "mobile", "bind", std::string(900, 'v')},
      {"endpoint", "digest", "x", "--json", "--after", "12345"},
      {"endpoint", "digest", "x", "--json"},
      {"send", "message"},
  };
  for (const auto& args : commands) {
    SCOPED_TRACE(args.front() + " " + args.back().substr(0, 10));
    Options options;
    options.wrapper = {"strace", "-qq", "-e", "trace=write", "-e", "signal=none"};
    const Result result = run(args, options);
    ASSERT_EQ(result.status, 0) << result.err;
    std::size_t writes = 0;
    for (std::size_t at = 0; (at = result.err.find("write(1,", at)) != std::string::npos; ++at) {
      ++writes;
    }
    EXPECT_EQ(writes, 1u) << result.err;
  }
}

}  // namespace
}  // namespace stub_vop::testing
