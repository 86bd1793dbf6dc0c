// `send`: the acknowledgement comes only after the whole input has been taken.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <random>

#include "support/child.hpp"

namespace stub_vop::testing {
namespace {

using namespace std::chrono_literals;

TEST(Send, AcknowledgesOnlyAfterTheInputEnds) {
  Child child({"send", "hello"});
  child.write_stdin("some input\n");
  // Asking for a single byte is enough: even the start of an early reply would make this string
  // non-empty.
  EXPECT_EQ(child.read_stdout(1, 500ms), "");
  // The empty read alone would also fit a child that had already exited without answering.
  EXPECT_TRUE(child.running());
  child.close_stdin();
  const auto result = child.wait(10s);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 0);
  EXPECT_EQ(result->out, "QUEUED:hello\n");
  EXPECT_EQ(result->err, "");
}

TEST(Send, RepeatsTheMessageByteForByte) {
  struct Case {
    std::vector<std::string> args;
    std::string reply;
  };
  // Only the first word after `send` is echoed, extra words are dropped, and an empty message
  // still gives the prefix and the newline. Quotes, backslashes and inner newlines come back
  // unescaped.
  const Case cases[] = {
      {{"send", "hello"}, "QUEUED:hello\n"},
      {{"send", "hello", "extra", "words"}, "QUEUED:hello\n"},
      {{"send", ""}, "QUEUED:\n"},
      {{"send", "  two  spaces "}, "QUEUED:  two  spaces \n"},
      {{"send", "say \"hi\" \\ now"}, "QUEUED:say \"hi\" \\ now\n"},
      {{"send", "line one\nline two"}, "QUEUED:line one\nline two\n"},
      {{"send", "caf\u00e9"}, "QUEUED:caf\u00e9\n"},
  };
  for (const Case& c : cases) {
    const Result result = run(c.args);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, c.reply);
  }
}

TEST(Send, InputOfAnyContentIsConsumedAndNotShown) {
  // The fixed seed gives the same noise on every run, so a failure can be repeated. At 4 MiB it is
  // far larger than a Linux pipe's default 64 KiB buffer.
  std::mt19937 random(7);
  std::string noise(4 * 1024 * 1024, '\0');
  for (char& c : noise) c = static_cast<char>(random());
  // The count constructor keeps all 100000 NUL bytes. The third input is invalid UTF-8: 0xff and
  // 0xfe never occur in it, and the final 0xc3 lacks its continuation byte.
  const std::string inputs[] = {noise, std::string(100000, '\0'), "\xff\xfe not text \xc3",
                                "caf\u00e9\n"};
  for (const std::string& input : inputs) {
    Options options;
    options.input_data = input;
    const Result result = run({"send", "m"}, options);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "QUEUED:m\n");
    EXPECT_EQ(result.err, "");
  }
}

TEST(Send, NoInputOrUnreadableInputAnswersAtOnce) {
  struct Case {
    std::string name;
    Options::Input input;
    std::string path;
  };
  // /dev/null reports end of input at once, whereas a directory can be opened for reading but
  // read() on it fails with EISDIR.
  const Case cases[] = {
      {"closed descriptor", Options::Input::closed, ""},
      {"/dev/null", Options::Input::null, ""},
      {"a directory", Options::Input::path, "/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Options options;
    options.input = c.input;
    options.input_path = c.path;
    const Result result = run({"send", "x"}, options, 10s);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "QUEUED:x\n");
    EXPECT_EQ(result.err, "");
  }
}

TEST(Send, VanishedReaderGets101) {
  Options options;
  options.output = Options::Output::broken_pipe;
  const Result result = run({"send", "x"}, options);
  // Signal 0 together with status 101 means the program exited by itself after the failed write,
  // instead of being killed by SIGPIPE.
  EXPECT_EQ(result.signal, 0);
  EXPECT_EQ(result.status, 101);
  // A search, not an equality check, because other text comes before this line; the leading
  // newline makes the message start a line of its own.
  EXPECT_NE(result.err.find("\nfailed printing to stdout: Broken pipe (os error 32)\n"),
            std::string::npos);
}

}  // namespace
}  // namespace stub_vop::testing
