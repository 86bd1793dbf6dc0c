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

using Status = IoResult::Status;

// Records each write that takes bytes; plays scripted results first, then takes everything.
struct FakeSystem {
  struct Step {
    // Any status but ok ends the call with a count of zero, and limit is then ignored.
    Status status;
    std::size_t limit;  // for ok: at most this many bytes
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

  static IoResult write(void* context, const char* bytes, std::size_t size) {
    auto& self = *static_cast<FakeSystem*>(context);
    ++self.calls;
    Step step{Status::ok, size};
    if (!self.script.empty()) {
      step = self.script.front();
      self.script.pop_front();
    }
    if (step.status != Status::ok) return {step.status, 0, step.code};
    // The smaller of the two keeps a large limit from claiming more bytes than were offered. With
    // a limit of 2, "hello" yields "he" and a count of 2, and the code under test has to offer the
    // rest again.
    const std::size_t taken = std::min(size, step.limit);
    if (taken != 0) self.writes.emplace_back(bytes, taken);
    return {Status::ok, taken, 0};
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
  system.script = {{Status::failed, 0, EAGAIN}};
  ASSERT_FALSE(buffer.print_part("x"));
  // The failure is reported, yet both bytes stay buffered, so a later call can send them.
  EXPECT_EQ(buffer.print_part("\n"), Error::system_error(EAGAIN));
  EXPECT_EQ(buffer.buffered(), "x\n");
  // The script is used up, so this flush succeeds. "y" has no line feed of its own; the complete
  // line already waiting is what triggers the write, and "y" is buffered after it.
  ASSERT_FALSE(buffer.print_part("y"));
  EXPECT_EQ(system.writes, (std::vector<std::string>{"x\n"}));
  EXPECT_EQ(buffer.buffered(), "y");
}

TEST(OutputBuffer, IoResults) {
  struct Case {
    std::string name;
    std::deque<FakeSystem::Step> script;
    // Chooses the path. With an empty buffer "cd\n" is written directly; otherwise it joins "ab"
    // and "abcd\n" is written from the buffer.
    bool buffered_first;  // whether "ab" is buffered before "cd\n" is printed
    Error error;
    std::vector<std::string> writes;
    // After a failed direct write nothing is kept. After a failed buffer write the untaken bytes
    // remain: one byte taken of "abcd\n" leaves "bcd\n".
    std::string left;
  };
  // A write that takes nothing is an error whose kind tells the direct path from the buffered one.
  // An invalid handle is a success that drops the rest: after "abc" is taken, "d\n" vanishes and
  // the buffer is empty.
  const Case cases[] = {
      {"interrupted three times, then whole",
       {{Status::interrupted, 0}, {Status::interrupted, 0}, {Status::interrupted, 0}},
       false,
       {},
       {"cd\n"},
       ""},
      {"short writes are continued",
       {{Status::ok, 1}, {Status::ok, 1}},
       false,
       {},
       {"c", "d", "\n"},
       ""},
      {"short writes of the buffer",
       {{Status::ok, 2}, {Status::ok, 1}},
       true,
       {},
       {"ab", "c", "d\n"},
       ""},
      {"zero-byte direct write", {{Status::ok, 0}}, false, {Error::Kind::write_whole}, {}, ""},
      {"zero-byte buffer write",
       {{Status::ok, 1}, {Status::ok, 0}},
       true,
       {Error::Kind::write_buffered},
       {"a"},
       "bcd\n"},
      {"invalid handle counts as written", {{Status::invalid_handle, 0}}, false, {}, {}, ""},
      {"invalid handle for the buffer",
       {{Status::ok, 3}, {Status::invalid_handle, 0}},
       true,
       {},
       {"abc"},
       ""},
      {"broken pipe, direct",
       {{Status::failed, 0, EPIPE}},
       false,
       Error::system_error(EPIPE),
       {},
       ""},
      {"broken pipe keeps the rest at the front",
       {{Status::ok, 1}, {Status::failed, 0, EPIPE}},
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
    // Set after the prefill, so the first step belongs to the write that "cd\n" causes.
    system.script = c.script;
    EXPECT_EQ(buffer.print_part("cd\n"), c.error);
    EXPECT_EQ(system.writes, c.writes);
    EXPECT_EQ(buffer.buffered(), c.left);
  }
}

TEST(WriteAll, InterruptionsAreRetriedUntilWhole) {
  FakeSystem system;
  system.script = {{Status::interrupted, 0}, {Status::interrupted, 0}, {Status::interrupted, 0}};
  EXPECT_FALSE(write_direct(system.sink(), "hello"));
  // Three interrupted calls and the one that takes all five bytes.
  EXPECT_EQ(system.calls, 4);
  EXPECT_EQ(system.writes, (std::vector<std::string>{"hello"}));
}

TEST(WriteAll, ReportsHowFarItGot) {
  struct Case {
    std::string name;
    std::deque<FakeSystem::Step> script;
    Status status;
    // Status ok alone does not mean the whole text went out: with no progress the result is ok
    // with 3 of 5 bytes, so a caller has to compare the count too. A missing stream reports all 5,
    // though only 1 was taken.
    std::size_t written;
    int code;
  };
  const Case cases[] = {
      {"short writes", {{Status::ok, 2}, {Status::ok, 1}}, Status::ok, 5, 0},
      {"failure after a short write",
       {{Status::ok, 2}, {Status::failed, 0, EPIPE}},
       Status::failed,
       2,
       EPIPE},
      {"no progress", {{Status::ok, 3}, {Status::ok, 0}}, Status::ok, 3, 0},
      {"missing stream", {{Status::ok, 1}, {Status::invalid_handle, 0}}, Status::ok, 5, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSystem system;
    system.script = c.script;
    const IoResult result = write_all(system.sink(), "hello");
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.count, c.written);
    EXPECT_EQ(result.code, c.code);
  }
}

}  // namespace
}  // namespace stub_vop
