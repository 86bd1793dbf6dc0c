// Many callers at once: 10,000 runs of a mix of every command, 64 at a time, each checked byte
// for byte, with one armed handshake directory per batch whose event must come exactly once.
#include <signal.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

#include "support/child.hpp"
#include "support/commands.hpp"
#include "support/replies.hpp"
#include "support/temp_dir.hpp"

namespace stub_vop::testing {
namespace {

using namespace std::chrono_literals;

constexpr int kRuns = 10'000;
constexpr int kBatch = 64;

struct Started {
  std::unique_ptr<Child> child;
  CommandRun expected;
};

// Starts run `index` of the mix, the commands in turn; polls go to the batch's directory.
Started start(int index, const TempDir& dir) {
  // Appended rather than "v" + number: GCC 12 warns wrongly (-Wrestrict) on the latter at -O3.
  std::vector<CommandRun> commands =
      one_run_of_every_command(std::string("v").append(std::to_string(index)));
  CommandRun& expected = commands[static_cast<std::size_t>(index) % commands.size()];
  Options options;
  options.env["STUB_VOP_DIR"] = dir.path().string();
  options.input_data = expected.input;
  auto child = std::make_unique<Child>(expected.args, options);
  return {std::move(child), std::move(expected)};
}

// Checks one run to its end; `events` counts event lines printed by polls.
bool finish(Started& run, int index, int& events) {
  Child& child = *run.child;
  const CommandRun& expected = run.expected;
  child.close_stdin();
  if (expected.ending == CommandRun::Ending::waits) {
    // The waiting commands: read their opening, then end them mid-wait.
    const std::string opening = child.read_stdout(expected.out.size(), 10s);
    const int sig = index % 2 ? SIGTERM : SIGKILL;
    child.send_signal(sig);
    const auto result = child.wait(5s);
    const bool ended = result && result->signal == sig;
    if (opening != expected.out || !ended) {
      ADD_FAILURE() << "opening " << ::testing::PrintToString(opening) << "; "
                    << (result ? "status " + std::to_string(result->status) + ", signal " +
                                     std::to_string(result->signal) + ", stderr " + result->err
                               : std::string("still running"));
    }
    return opening == expected.out && ended;
  }
  const auto result = child.wait(20s);
  if (!result) return false;
  const int status = expected.ending == CommandRun::Ending::refused ? 2 : 0;
  if (result->status != status || result->err != expected.err) return false;
  if (expected.out == kEvent) {
    // Of all the polls in one armed directory, only one prints the event.
    events += result->out == kEvent;
    return result->out.empty() || result->out == kEvent;
  }
  return result->out == expected.out;
}

TEST(Load, TenThousandMixedRunsSixtyFourAtATime) {
  int passed = 0;
  int batches_with_one_event = 0;
  int batches = 0;
  for (int first = 0; first < kRuns; first += kBatch) {
    TempDir dir;
    dir.write("emit-event", "");
    std::vector<Started> runs;
    for (int i = first; i < std::min(first + kBatch, kRuns); ++i) runs.push_back(start(i, dir));
    int events = 0;
    for (std::size_t k = 0; k < runs.size(); ++k) {
      const int index = first + static_cast<int>(k);
      if (finish(runs[k], index, events)) {
        ++passed;
      } else {
        ADD_FAILURE() << "run " << index << " (" << ::testing::PrintToString(runs[k].expected.args)
                      << ") failed";
      }
    }
    ++batches;
    batches_with_one_event += events == 1;
    EXPECT_EQ(events, 1) << "batch starting at " << first;
  }
  std::printf("load: %d of %d runs passed; %d of %d batches printed their event exactly once\n",
              passed, kRuns, batches_with_one_event, batches);
  EXPECT_EQ(passed, kRuns);
}

}  // namespace
}  // namespace stub_vop::testing
