// The line-buffered output against a scripted write function: which bytes go out, in which
// writes, and what is left behind when a write fails.
#include "console/output_buffer.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <deque>
#include <string>
#include <vector>

namespace stub_vop {
namespace {

using platform::Result;
using Outcome = Result::Outcome;

// Records each write that takes bytes; plays scripted results first, then takes everything.
struct FakeSystem {
  struct Step {
    Outcome outcome;
    std::size_t limit;  // for done: at most this many bytes
    int code = 0;
  };
  // Used up from the front, one step for each call. Once it is empty, every later call takes all
  // the bytes offered.
  std::deque<Step> script;
  // Holds only the bytes actually taken, one entry per call. Failed, interrupted and zero-byte
  // calls leave no entry here and show up only in calls.
  std::vector<std::string> writes;
  int calls = 0;

  // The sink carries a raw pointer to this object, so the FakeSystem must outlive the buffer that
  // writes through it and must not be moved meanwhile.
  Sink sink() { return {&FakeSystem::write, this}; }

  static Result write(void* context, const char* bytes, std::size_t size, std::size_t& written) {
    auto& self = *static_cast<FakeSystem*>(context);
    ++self.calls;
    Step step{Outcome::done, size};
    if (!self.script.empty()) {
      step = self.script.front();
      self.script.pop_front();
    }
    written = 0;
    if (step.outcome != Outcome::done) return {step.outcome, step.code, "write"};
    written = std::min(size, step.limit);
    if (written != 0) self.writes.emplace_back(bytes, written);
    return {};
  }
};

std::string bytes(std::size_t count, char c = 'x') {
  return std::string(count, c);
}

TEST(OutputBuffer, LineEndingReplyGoesOutInOneWrite) {
  FakeSystem system;
  OutputBuffer buffer(system.sink());
  for (std::string_view part : {"BOUND:", "value", " token=", "t", "\n"}) {
    // An Error tests true when it holds a failure, so ASSERT_FALSE asks for success here and in
    // the tests below.
    ASSERT_FALSE(buffer.print_part(part));
  }
  EXPECT_EQ(system.writes, (std::vector<std::string>{"BOUND:value token=t\n"}));
  EXPECT_TRUE(buffer.buffered().empty());
}

// Everything up to the last line feed leaves in a single write, not one write per line. The
// unfinished "abc" stays until write_out asks for it.
TEST(OutputBuffer, TailAfterLastLineFeedWaits) {
  FakeSystem system;
  OutputBuffer buffer(system.sink());
  ASSERT_FALSE(buffer.print_part("a\nb\nabc"));
  EXPECT_EQ(system.writes, (std::vector<std::string>{"a\nb\n"}));
  EXPECT_EQ(buffer.buffered(), "abc");
  ASSERT_FALSE(buffer.write_out());
  EXPECT_EQ(system.writes.back(), "abc");
}

TEST(OutputBuffer, EmptyBufferWriteOutMakesNoCall) {
  FakeSystem system;
  OutputBuffer buffer(system.sink());
  EXPECT_FALSE(buffer.write_out());
  // Checks calls and not writes, because a needless zero-byte call would leave no trace in writes.
  EXPECT_EQ(system.calls, 0);
}

// The edges lie at 1024 bytes. A part joins the buffered bytes if the sum is at most 1024: 24 +
// 1000 fits, while 24 + 1001 sends the 24 out first. A part of 1024 or more never enters the
// buffer. With a line feed the same sums hold: 10 + 1013 + 1 leaves as one write, but 10 + 1023 +
// 1 takes two.
TEST(OutputBuffer, PartsAtTheEdgesOfTheBuffer) {
  struct Case {
    std::string name;
    std::size_t already;  // bytes buffered before (no line feed)
    std::string part;
    std::vector<std::string> writes;
    std::size_t left;  // bytes buffered after
  };
  const std::string p1023 = bytes(1023), p1024 = bytes(1024), p1025 = bytes(1025);
  const Case cases[] = {
      {"1023 into empty", 0, p1023, {}, 1023},
      {"1024 into empty goes direct", 0, p1024, {p1024}, 0},
      {"1025 into empty goes direct", 0, p1025, {p1025}, 0},
      {"exactly the free space joins", 24, bytes(1000), {}, 1024},
      {"one more than free flushes first", 24, bytes(1001), {bytes(24, 'o')}, 1001},
      {"1024 into non-empty: flush, then direct", 10, p1024, {bytes(10, 'o'), p1024}, 0},
      {"1023 and a line feed into empty", 0, p1023 + "\n", {p1023 + "\n"}, 0},
      {"1023 and a line feed into non-empty", 10, p1023 + "\n", {bytes(10, 'o'), p1023 + "\n"}, 0},
      {"1013 and a line feed fill the buffer exactly",
       10,
       bytes(1013) + "\n",
       {bytes(10, 'o') + bytes(1013) + "\n"},
       0},
      {"line feed then 1024", 0, "\n" + p1024, {"\n", p1024}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSystem system;
    OutputBuffer buffer(system.sink());
    if (c.already != 0) {
      // Earlier bytes are 'o' and the part is 'x', so the expected writes show which bytes came
      // from the buffer.
      ASSERT_FALSE(buffer.print_part(bytes(c.already, 'o')));
    }
    // The prefill must not have caused a write, or the list compared below would include it.
    ASSERT_TRUE(system.writes.empty());
    ASSERT_FALSE(buffer.print_part(c.part));
    EXPECT_EQ(system.writes, c.writes);
    EXPECT_EQ(buffer.buffered().size(), c.left);
  }
}

TEST(OutputBuffer, PartWithoutLineFeedAfterBufferedLineFeedFlushesFirst) {
  FakeSystem system;
  OutputBuffer buffer(system.sink());
  // A failed write leaves a complete line behind in the buffer.
  system.script = {{Outcome::failed, 0, EAGAIN}};
  ASSERT_FALSE(buffer.print_part("x"));
  EXPECT_EQ(buffer.print_part("\n"), Error::system_error(EAGAIN));
  EXPECT_EQ(buffer.buffered(), "x\n");
  ASSERT_FALSE(buffer.print_part("y"));
  EXPECT_EQ(system.writes, (std::vector<std::string>{"x\n"}));
  EXPECT_EQ(buffer.buffered(), "y");
}

TEST(OutputBuffer, IoResults) {
  struct Case {
    std::string name;
    std::deque<FakeSystem::Step> script;
    bool buffered_first;  // whether "ab" is buffered before "cd\n" is printed
    Error error;
    std::vector<std::string> writes;
    std::string left;
  };
  const Case cases[] = {
      {"short writes are continued",
       {{Outcome::done, 1}, {Outcome::done, 1}},
       false,
       {},
       {"c", "d", "\n"},
       ""},
      {"short writes of the buffer",
       {{Outcome::done, 2}, {Outcome::done, 1}},
       true,
       {},
       {"ab", "c", "d\n"},
       ""},
      {"zero-byte direct write", {{Outcome::done, 0}}, false, {Error::Kind::write_whole}, {}, ""},
      {"zero-byte buffer write",
       {{Outcome::done, 1}, {Outcome::done, 0}},
       true,
       {Error::Kind::write_buffered},
       {"a"},
       "bcd\n"},
      {"invalid handle counts as written", {{Outcome::absent, 0}}, false, {}, {}, ""},
      {"invalid handle for the buffer",
       {{Outcome::done, 3}, {Outcome::absent, 0}},
       true,
       {},
       {"abc"},
       ""},
      {"broken pipe, direct",
       {{Outcome::failed, 0, EPIPE}},
       false,
       Error::system_error(EPIPE),
       {},
       ""},
      {"broken pipe keeps the rest at the front",
       {{Outcome::done, 1}, {Outcome::failed, 0, EPIPE}},
       true,
       Error::system_error(EPIPE),
       {"a"},
       "bcd\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSystem system;
    OutputBuffer buffer(system.sink());
    if (c.buffered_first) {
      ASSERT_FALSE(buffer.print_part("ab"));
    }
    system.script = c.script;
    EXPECT_EQ(buffer.print_part("cd\n"), c.error);
    EXPECT_EQ(system.writes, c.writes);
    EXPECT_EQ(buffer.buffered(), c.left);
  }
}

TEST(WriteAll, ReportsHowFarItGot) {
  struct Case {
    std::string name;
    std::deque<FakeSystem::Step> script;
    Outcome outcome;
    std::size_t written;
    int code;
  };
  const Case cases[] = {
      {"short writes", {{Outcome::done, 2}, {Outcome::done, 1}}, Outcome::done, 5, 0},
      {"failure after a short write",
       {{Outcome::done, 2}, {Outcome::failed, 0, EPIPE}},
       Outcome::failed,
       2,
       EPIPE},
      {"no progress", {{Outcome::done, 3}, {Outcome::done, 0}}, Outcome::done, 3, 0},
      {"missing stream", {{Outcome::done, 1}, {Outcome::absent, 0}}, Outcome::done, 5, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSystem system;
    system.script = c.script;
    std::size_t written = 0;
    const Result result = write_all(system.sink(), "hello", written);
    EXPECT_EQ(result.outcome, c.outcome);
    EXPECT_EQ(written, c.written);
    EXPECT_EQ(result.code, c.code);
  }
}

}  // namespace
}  // namespace stub_vop
