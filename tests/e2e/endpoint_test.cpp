// The endpoint documents and the follow stream.
#include <signal.h>

#include <gtest/gtest.h>

#include "support/child.hpp"
#include "support/replies.hpp"

namespace stub_vop::testing {
namespace {

using namespace std::chrono_literals;

// Runs the endpoint commands as child processes and compares what they print, byte for byte, with
// the shared expected replies. Snapshot commands must end by themselves with status 0. The follow
// stream does not end, so its tests read it line by line under time limits, then stop it by
// closing its output or sending a signal.
const std::string& kList = kEndpointList;

std::string after(const std::string& n) {
  return after_reply(n);
}

TEST(Endpoint, SnapshotReplies) {
  struct Case {
    std::vector<std::string> args;
    std::string reply;
  };
  // Neither the id nor the value of --after is validated: an unknown or empty id, or even --json
  // in the id's place, gives the same turns, and abc or an empty value is accepted like a number.
  const Case cases[] = {
      {{"endpoint", "list", "--json", "--show-all"}, kList},
      {{"endpoint", "digest", "star-1", "--json"}, kTurns},
      {{"endpoint", "digest", "no-such-endpoint", "--json"}, kTurns},
      {{"endpoint", "digest", "", "--json"}, kTurns},
      {{"endpoint", "digest", "--json", "--json"}, kTurns},
      {{"endpoint", "digest", "star-1", "--json", "--after", "5"}, after("5")},
      {{"endpoint", "digest", "star-1", "--json", "--after", "0"}, after("0")},
      {{"endpoint", "digest", "x", "--json", "--after", "99999"}, after("99999")},
      {{"endpoint", "digest", "x", "--json", "--after", "abc"}, after("abc")},
      {{"endpoint", "digest", "x", "--json", "--after", ""}, after("")},
      {{"endpoint", "digest", "x", "--json", "--after", "\"q\\\n2"}, after("\"q\\\n2")},
      {{"endpoint", "digest", "x", "--json", "--after", std::string(3000, '9')},
       after(std::string(3000, '9'))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // stdin stays open: these replies must not wait for it.
    Child child(c.args);
    const auto result = child.wait(10s);
    ASSERT_TRUE(result) << "did not end with stdin open";
    EXPECT_EQ(result->status, 0);
    EXPECT_EQ(result->out, c.reply);
    EXPECT_EQ(result->err, "");
  }
}

TEST(FollowStream, TwoRecordsThenALineFeedEvery200ms) {
  for (const std::string id : {"star-1", ""}) {
    // Timed from before the start: a slow reader can only make the wait look longer.
    const auto started = std::chrono::steady_clock::now();
    Child child({"endpoint", "digest", id, "--follow", "--json"});
    EXPECT_EQ(child.read_line(5s), kRecord1);
    EXPECT_EQ(child.read_line(5s), kRecord2);
    // The first empty line comes after a sleep, not at once.
    EXPECT_EQ(child.read_line(100ms), "");
    // A line feed is returned as part of the line, so "\n" is an empty line received, while ""
    // above means that nothing came in time.
    EXPECT_EQ(child.read_line(5s), "\n");
    // 10 ms under the nominal 200 leaves room for timer tolerance.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 190ms);
    // Only arrival is checked for these, not their spacing, so a loaded machine does not fail the
    // test.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(child.read_line(5s), "\n");
    EXPECT_TRUE(child.running());
    EXPECT_EQ(child.read_stdout(1, 50ms), "");  // nothing between the line feeds
  }
}

TEST(FollowStream, EndsWith101WhenTheReaderGoes) {
  Child child({"endpoint", "digest", "star-1", "--follow", "--json"});
  ASSERT_EQ(child.read_line(5s), kRecord1);
  // The child notices the closed pipe only at its next write, which the regular line feeds bring
  // about well within the 3 s.
  child.close_stdout();
  const auto result = child.wait(3s);
  ASSERT_TRUE(result) << "still running after its reader went away";
  // No signal means that SIGPIPE did not end the run: the write itself returned the error, which
  // became the report and status 101.
  EXPECT_EQ(result->signal, 0);
  EXPECT_EQ(result->status, 101);
  EXPECT_NE(result->err.find("\nfailed printing to stdout: Broken pipe (os error 32)\n"),
            std::string::npos)
      << result->err;
}

TEST(FollowStream, EndsByTheSignalsDefaultEffect) {
  for (int sig : {SIGTERM, SIGKILL, SIGINT}) {
    Child child({"endpoint", "digest", "star-1", "--follow", "--json"});
    // Having the first record proves that the stream is under way before the signal is sent.
    ASSERT_EQ(child.read_line(5s), kRecord1);
    child.send_signal(sig);
    const auto result = child.wait(3s);
    ASSERT_TRUE(result);
    // A handler that caught SIGTERM or SIGINT and exited normally would show a status here instead
    // of the signal.
    EXPECT_EQ(result->signal, sig);
  }
}

}  // namespace
}  // namespace stub_vop::testing
