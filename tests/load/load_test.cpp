// Many callers at once: 10,000 runs of a mix of every command, 64 at a time, each checked byte
// for byte, with one armed handshake directory per batch whose event must come exactly once.
#include <signal.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

#include "support/child.hpp"
#include "support/replies.hpp"
#include "support/temp_dir.hpp"

namespace stub_vop::testing {
namespace {

using namespace std::chrono_literals;

constexpr int kRuns = 10'000;
constexpr int kBatch = 64;

struct Started {
  std::unique_ptr<Child> child;
  int kind;
};

// Starts run `index` of the mix; polls go to the batch's directory.
Started start(int index, const TempDir& dir) {
  const int kind = index % 11;
  Options options;
  options.env["STUB_VOP_DIR"] = dir.path().string();
  std::vector<std::string> args;
  // Appended rather than "v" + number: GCC 12 warns wrongly (-Wrestrict) on the latter at -O3.
  const std::string number = std::to_string(index);
  switch (kind) {
    case 0:
      args = {"api", "--adapter", "mobile", "bind", std::string("v").append(number)};
      break;
    case 1:
      args = {"api", "--adapter", "mobile", "seed"};
      break;
    case 2:
      args = {"api", "--adapter", "mobile", "listen"};
      break;
    case 3:
    case 4:
      args = {"api", "--adapter", "mobile", "poll", "x"};
      break;
    case 5:
      args = {"endpoint", "list", "--json", "--show-all"};
      break;
    case 6:
      args = {"send", std::string("m").append(number)};
      options.input_data = "payload";
      break;
    case 7:
      args = {"endpoint", "digest", "star-1", "--follow", "--json"};
      break;
    case 8:
      args = {"endpoint", "digest", "star-1", "--json"};
      break;
    case 9:
      args = {"endpoint", "digest", "star-1", "--json", "--after", std::to_string(index)};
      break;
    case 10:
      args = {"endpoint", "list", "--json"};
      break;
  }
  return {std::make_unique<Child>(args, options), kind};
}

// Checks one run to its end; `events` counts event lines printed by polls.
bool finish(Started& run, int index, int& events) {
  Child& child = *run.child;
  child.close_stdin();
  if (run.kind == 2 || run.kind == 7) {
    // The waiting commands: read their opening, then end them mid-wait.
    const bool listen = run.kind == 2;
    const std::string expected = listen ? "READY:stub\n" : kRecord1 + kRecord2;
    const std::string opening = child.read_stdout(expected.size(), 10s);
    const int sig = index % 2 ? SIGTERM : SIGKILL;
    child.send_signal(sig);
    const auto result = child.wait(5s);
    const bool ended = result && result->signal == sig;
    if (opening != expected || !ended) {
      ADD_FAILURE() << "opening " << ::testing::PrintToString(opening) << "; "
                    << (result ? "status " + std::to_string(result->status) + ", signal " +
                                     std::to_string(result->signal) + ", stderr " + result->err
                               : std::string("still running"));
    }
    return opening == expected && ended;
  }
  const auto result = child.wait(20s);
  if (!result) return false;
  const std::string i = std::to_string(index);
  switch (run.kind) {
    case 0:
      return result->status == 0 && result->out == "BOUND:v" + i + " token=mock-gw-secret\n";
    case 1:
      return result->status == 0 && result->out == "SEEDED:stub\n";
    case 3:
    case 4:
      events += result->out == kEvent;
      return result->status == 0 && result->err.empty() &&
             (result->out.empty() || result->out == kEvent);
    case 5:
      return result->status == 0 && result->out == kEndpointList;
    case 6:
      return result->status == 0 && result->out == "QUEUED:m" + i + "\n";
    case 8:
      return result->status == 0 && result->out == kTurns;
    case 9:
      return result->status == 0 && result->out == after_reply(i);
    case 10:
      return result->status == 2 && result->out.empty() &&
             result->err == "stub-vop: unexpected args [\"endpoint\", \"list\", \"--json\"]\n";
  }
  return false;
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
        ADD_FAILURE() << "run " << index << " (kind " << runs[k].kind << ") failed";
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
