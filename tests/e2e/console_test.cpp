// How replies survive closed, full and vanished streams.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/child.hpp"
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

TEST(Console, WriteFailuresEndWithTheReportAnd101) {
  struct Case {
    std::string name;
    Options::Output output;
    std::string path;
    std::string message;
  };
  const Case cases[] = {
      {"full device", Options::Output::path, "/dev/full",
       "failed printing to stdout: No space left on device (os error 28)"},
      {"reader gone", Options::Output::broken_pipe, "",
       "failed printing to stdout: Broken pipe (os error 32)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Options options;
    options.output = c.output;
    options.output_path = c.path;
    const Result result = run(kList, options);
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.status, 101);
    // A header naming the thread and the place, the message on its own line, a note.
    const auto first = result.err.find('\n');
    ASSERT_NE(first, std::string::npos);
    EXPECT_EQ(result.err.substr(0, 24), "thread 'main' failed at ");
    EXPECT_NE(result.err.find("src/endpoint/endpoint.cpp:"), std::string::npos) << result.err;
    const auto second = result.err.find('\n', first + 1);
    EXPECT_EQ(result.err.substr(first + 1, second - first - 1), c.message);
    EXPECT_EQ(result.err.substr(second + 1, 6), "note: ");
    EXPECT_EQ(result.err.back(), '\n');
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 3);
  }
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
