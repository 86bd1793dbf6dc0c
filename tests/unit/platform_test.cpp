// The platform steps that the handshake's policies lean on: numbers no other run draws, a
// directory's listing, the one retry of a call that a signal interrupted, and the scratch
// buffers' leases.
#include "platform/platform.hpp"

#include <errno.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/retry.hpp"
#include "platform/scratch.hpp"
#include "support/lines.hpp"
#include "support/temp_dir.hpp"
#include "support/trace.hpp"

namespace stub_vop {
namespace {

TEST(Platform, UniqueNumbersDiffer) {
  // Two draws in a row are what two runs started together make.
  std::vector<std::uint64_t> drawn;
  for (int i = 0; i < 8; ++i) drawn.push_back(platform::unique_number());
  std::sort(drawn.begin(), drawn.end());
  EXPECT_EQ(std::adjacent_find(drawn.begin(), drawn.end()), drawn.end());
}

bool strace_can_inject() {
  return std::system(
             "strace -qq -o /dev/null -e inject=getrandom:error=ENOSYS true "
             ">/dev/null 2>&1") == 0;
}

// Runs that start together draw numbers apart, whether the system gives random numbers or not
// (an old kernel or a sandbox without getrandom, a pool that is not ready yet, a short read):
// the numbers that two runs started at once draw in quick succession all differ. strace makes
// getrandom fail, and its log shows that every number followed a getrandom that ended so.
TEST(Platform, UniqueNumbersOfRunsStartedTogetherDiffer) {
  if (!strace_can_inject()) GTEST_SKIP() << "strace is missing or may not trace here";
  struct Case {
    std::string name;
    std::string injection;  // what getrandom does instead; empty: what the system makes it do
    std::string ending;     // the end of strace's line for the getrandom of every number
  };
  const Case cases[] = {
      {"random numbers", "", " = 8"},
      {"no getrandom", "error=ENOSYS", " = -1 ENOSYS (Function not implemented) (INJECTED)"},
      {"pool not ready", "error=EAGAIN",
       " = -1 EAGAIN (Resource temporarily unavailable) (INJECTED)"},
      {"short read", "retval=4", " = 4 (INJECTED)"},
  };
  constexpr int kRuns = 2;
  constexpr std::size_t kDraws = 4;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir logs;
    std::vector<FILE*> runs;
    for (int i = 0; i < kRuns; ++i) {
      const std::string command =
          "strace -qq -o " + (logs / std::to_string(i)).string() + " -e trace=getrandom,write " +
          (c.injection.empty() ? "" : "-e inject=getrandom:" + c.injection + " ") +
          STUB_VOP_DRAW_NUMBERS + " " + std::to_string(kDraws);
      runs.push_back(popen(command.c_str(), "r"));
    }
    // Every run to its end before anything is checked.
    std::vector<std::string> outs;
    std::vector<int> statuses;
    for (FILE* run : runs) {
      std::string out;
      char chunk[256];
      for (std::size_t got; run != nullptr && (got = fread(chunk, 1, sizeof(chunk), run)) > 0;) {
        out.append(chunk, got);
      }
      outs.push_back(out);
      statuses.push_back(run != nullptr ? pclose(run) : -1);
    }
    std::vector<std::string> numbers;
    for (int i = 0; i < kRuns; ++i) {
      SCOPED_TRACE(i);
      const std::string& out = outs[i];
      ASSERT_TRUE(WIFEXITED(statuses[i]) && WEXITSTATUS(statuses[i]) == 0) << statuses[i];
      const std::vector<std::string> drawn = testing::lines_of(out);
      EXPECT_EQ(drawn.size(), kDraws) << out;
      numbers.insert(numbers.end(), drawn.begin(), drawn.end());
      // Each number's write, and the call just before it.
      const std::string log = logs.read(std::to_string(i));
      const std::vector<testing::TracedCall> calls = testing::traced_calls(log);
      std::size_t writes = 0;
      for (std::size_t k = 0; k < calls.size(); ++k) {
        if (calls[k].name != "write") continue;
        ++writes;
        // Without the Linux extras no random numbers are asked for: the fallback is all there is.
        if (!STUB_VOP_LINUX_EXTRAS) {
          EXPECT_EQ(log.find("getrandom"), std::string::npos) << log;
          continue;
        }
        ASSERT_GT(k, 0u) << log;
        const std::string& before = calls[k - 1].line;
        EXPECT_EQ(calls[k - 1].name, "getrandom") << log;
        EXPECT_TRUE(before.size() >= c.ending.size() &&
                    before.compare(before.size() - c.ending.size(), c.ending.size(), c.ending) == 0)
            << before;
      }
      EXPECT_EQ(writes, kDraws) << log;
    }
    const std::set<std::string> distinct(numbers.begin(), numbers.end());
    EXPECT_EQ(distinct.size(), numbers.size()) << ::testing::PrintToString(numbers);
  }
}

TEST(Platform, ListsEveryEntryOfADirectory) {
  testing::TempDir dir;
  std::vector<std::string> expected = {".", ".."};
  // More names than one read of the listing takes.
  for (int i = 0; i < 600; ++i) {
    const std::string name = "entry-" + std::to_string(i) + std::string(20, 'x');
    dir.write(name, "");
    expected.push_back(name);
  }
  std::vector<std::string> seen;
  platform::list_directory(
      dir.path().string(),
      [](void* names, std::string_view name) {
        static_cast<std::vector<std::string>*>(names)->emplace_back(name);
      },
      &seen);
  std::sort(seen.begin(), seen.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(seen, expected);
}

// Every system call that a signal may interrupt is made again until it is not: a write that
// EINTR interrupts three times is made four times and gives what the fourth gave, and any
// other failure is given at once.
TEST(Platform, InterruptedCallsAreMadeAgain) {
  struct Case {
    std::string name;
    std::vector<int> errors;  // what each call fails with, in turn; then it writes 5 bytes
    long result;
    int calls;
  };
  const Case cases[] = {
      {"interrupted three times, then whole", {EINTR, EINTR, EINTR}, 5, 4},
      {"not interrupted", {}, 5, 1},
      {"another failure", {EINTR, EPIPE}, -1, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int calls = 0;
    const long result = platform::retry_interrupted([&]() -> long {
      const std::size_t at = static_cast<std::size_t>(calls++);
      if (at == c.errors.size()) return 5;
      errno = c.errors[at];
      return -1;
    });
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(calls, c.calls);
  }
}

// Uses that are under way together have memory apart; one that takes memory another holds is
// stopped in a build that checks leases, whichever of them came first.
TEST(Scratch, ALeaseOfMemoryThatAnotherHoldsEndsTheRun) {
  using scratch::Use;
  {
    const scratch::Lease line(Use::run_line);
    const scratch::Lease temporary(Use::run_temporary);
    const scratch::Lease directory(Use::directory_path);
    EXPECT_TRUE(scratch::apart(Use::run_line, Use::run_temporary));
    EXPECT_NE(line.data(), temporary.data());
  }
  // Taken again once given back.
  { const scratch::Lease chunk(Use::input_chunk); }
  EXPECT_FALSE(scratch::apart(Use::input_chunk, Use::answer_line));
  if (!STUB_VOP_LEASE_CHECKS) GTEST_SKIP() << "this build does not check leases";
  const std::pair<Use, Use> overlapping[] = {
      {Use::input_chunk, Use::run_line},
      {Use::run_line, Use::fault_copy_path},
      {Use::record_temporary, Use::input_chunk},
      {Use::state_path, Use::state_path},
  };
  for (const auto& [held, taken] : overlapping) {
    EXPECT_DEATH(
        {
          const scratch::Lease first(held);
          const scratch::Lease second(taken);
        },
        "scratch use [0-9]+ taken while use [0-9]+ holds its memory");
  }
}

}  // namespace
}  // namespace stub_vop
