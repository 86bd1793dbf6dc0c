// The adapter commands: bind, seed, listen, and poll with its marker-file handshake.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "support/cases.hpp"
#include "support/child.hpp"
#include "support/replies.hpp"
#include "support/start_barrier.hpp"
#include "support/temp_dir.hpp"

namespace stub_vop::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(Adapter, BindSeedAndTheirExtraWords) {
  struct Case {
    std::vector<std::string> args;
    std::string reply;
  };
  const std::string long_value(100 * 1024, 'v');
  const Case cases[] = {
      {{"api", "--adapter", "mobile", "bind", "dev-1"}, "BOUND:dev-1 token=mock-gw-secret\n"},
      {{"api", "--adapter", "mobile", "bind", ""}, "BOUND: token=mock-gw-secret\n"},
      {{"api", "--adapter", "mobile", "bind", " a:b \"c\" token=x "},
       "BOUND: a:b \"c\" token=x  token=mock-gw-secret\n"},
      {{"api", "--adapter", "mobile", "bind", "caf\u00e9 \u4e2d"},
       "BOUND:caf\u00e9 \u4e2d token=mock-gw-secret\n"},
      {{"api", "--adapter", "mobile", "bind", "seed", "more", "words"},
       "BOUND:seed token=mock-gw-secret\n"},
      {{"api", "--adapter", "mobile", "bind", long_value},
       "BOUND:" + long_value + " token=mock-gw-secret\n"},
      {{"api", "--adapter", "mobile", "seed"}, "SEEDED:stub\n"},
      {{"api", "--adapter", "mobile", "seed", "a", "b", "c"}, "SEEDED:stub\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply.substr(0, 60));
    Child child(c.args);  // stdin stays open and is never read
    const auto result = child.wait(10s);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 0);
    EXPECT_EQ(result->out, c.reply);
    EXPECT_EQ(result->err, "");
  }
}

TEST(Adapter, ListenStaysIdleUntilKilled) {
  for (int sig : {SIGTERM, SIGKILL}) {
    Child child({"api", "--adapter", "mobile", "listen", "extra"});
    EXPECT_EQ(child.read_line(5s), "READY:stub\n");
    // Neither a closed stdin nor a vanished reader ends it.
    child.close_stdin();
    child.close_stdout();
    EXPECT_FALSE(child.wait(500ms));
    child.send_signal(sig);
    const auto result = child.wait(3s);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->signal, sig);
    EXPECT_EQ(result->err, "");
  }
}

Result poll_in(const fs::path& directory, Options options = {}) {
  options.env["STUB_VOP_DIR"] = directory.string();
  return run({"api", "--adapter", "mobile", "poll", "x"}, options);
}

// Polls once and says whether the event line came; every poll ends quietly with status 0.
bool fired(const fs::path& directory, Options options = {}) {
  const Result result = poll_in(directory, std::move(options));
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");
  EXPECT_TRUE(result.out.empty() || result.out == kEvent) << result.out;
  return result.out == kEvent;
}

TEST(Poll, StatesAndTransitions) {
  TempDir dir;
  EXPECT_FALSE(fired(dir.path()));  // unarmed
  EXPECT_FALSE(dir.has("event-emitted"));

  dir.write("emit-event", "anything");  // armed
  EXPECT_TRUE(fired(dir.path()));
  EXPECT_EQ(dir.read("event-emitted"), "1");
  EXPECT_EQ(dir.read("emit-event"), "anything");
  EXPECT_FALSE(fired(dir.path()));  // fired: silent
  EXPECT_FALSE(fired(dir.path()));

  fs::remove(dir / "event-emitted");  // re-armed
  EXPECT_TRUE(fired(dir.path()));

  fs::remove(dir / "emit-event");  // stale record
  EXPECT_FALSE(fired(dir.path()));
  EXPECT_EQ(dir.read("event-emitted"), "1");

  dir.write("emit-event", "");  // arming over a stale record stays silent
  EXPECT_FALSE(fired(dir.path()));
  fs::remove(dir / "event-emitted");
  fs::remove(dir / "emit-event");  // armed, then unarmed again
  EXPECT_FALSE(fired(dir.path()));
  EXPECT_FALSE(dir.has("event-emitted"));
}

TEST(Poll, WhatCountsAsMarkers) {
  for (const MarkerCase& c : kMarkerCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    c.prepare(dir);
    EXPECT_EQ(fired(dir.path()), c.fires);
    EXPECT_FALSE(dir.has("elsewhere"));
  }
}

TEST(Poll, HandshakeDirectory) {
  TempDir dir;
  dir.write("emit-event", "");
  // A trailing separator names the same files.
  EXPECT_TRUE(fired(dir.path().string() + "/"));
  EXPECT_EQ(dir.read("event-emitted"), "1");
  EXPECT_FALSE(fired(dir.path()));

  // A directory that does not exist: silent, nothing created.
  EXPECT_FALSE(fired(dir / "missing"));
  EXPECT_FALSE(dir.has("missing"));
  // A file where the directory should be.
  EXPECT_FALSE(fired(dir / "emit-event"));
}

TEST(Poll, UnusableVariableMeansTheCurrentDirectory) {
  const std::optional<std::string> values[] = {std::nullopt, "", "\xff\xfe"};
  for (const auto& value : values) {
    SCOPED_TRACE(value ? ::testing::PrintToString(*value) : "unset");
    TempDir dir;
    dir.write("emit-event", "");
    Options options;
    options.cwd = dir.path().string();
    options.env["STUB_VOP_DIR"] = value;
    const Result result = run({"api", "--adapter", "mobile", "poll", ""}, options);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, kEvent);
    EXPECT_EQ(dir.read("event-emitted"), "1");
  }
}

TEST(Poll, ClosedStdoutDoesNotReceiveTheRecordsPlace) {
  TempDir dir;
  dir.write("emit-event", "");
  Options options;
  options.output = Options::Output::closed;
  options.input = Options::Input::closed;
  options.env["STUB_VOP_DIR"] = dir.path().string();
  const TracedRun traced =
      run_tracing_opens({"api", "--adapter", "mobile", "poll", "x"}, options, dir.path().string());
  EXPECT_EQ(traced.result.status, 0);
  EXPECT_EQ(dir.read("event-emitted"), "1");
  // The record was not opened as a standard descriptor: the event line would have gone into it.
  if (!traced.opened) GTEST_SKIP() << "strace is missing or may not trace here";
  ASSERT_FALSE(traced.opened->empty());
  for (int fd : *traced.opened) EXPECT_GE(fd, 3);
}

TEST(Poll, ExactlyOneEventAmongConcurrentPolls) {
  if (!StartBarrier::available()) GTEST_SKIP() << "flock(1) is missing (Debian: util-linux)";
  // Enough polls, let go at once, and enough rounds that two polls which both pass the
  // existence tests meet in nearly every run: a publish that replaces shows as a second event.
  constexpr std::size_t kPolls = 64;
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(::testing::Message() << "round " << round);
    TempDir dir;
    dir.write("emit-event", "");
    StartBarrier barrier;
    Options options;
    options.env["STUB_VOP_DIR"] = dir.path().string();
    options.input = Options::Input::null;
    options.wrapper = barrier.wrapper();
    std::vector<std::unique_ptr<Child>> polls;
    for (std::size_t i = 0; i < kPolls; ++i) {
      polls.push_back(std::make_unique<Child>(
          std::vector<std::string>{"api", "--adapter", "mobile", "poll", "x"}, options));
    }
    barrier.release(kPolls);
    int events = 0;
    for (auto& child : polls) {
      const auto result = child->wait(20s);
      ASSERT_TRUE(result);
      EXPECT_EQ(result->status, 0);
      events += result->out == kEvent;
      EXPECT_TRUE(result->out.empty() || result->out == kEvent);
    }
    EXPECT_EQ(events, 1);
    EXPECT_EQ(dir.read("event-emitted"), "1");
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"emit-event", "event-emitted"}));
  }
}

// Runs a shell script in a private mount namespace, where it may mount a read-only or a tiny
// file system over a test directory. Returns nullopt when namespaces are not available here.
std::optional<Result> in_mount_namespace(const std::string& script, const fs::path& directory) {
  Options options;
  options.wrapper = {"unshare", "-m", "--propagation", "private"};
  // Without root, a user namespace grants the right to mount.
  if (geteuid() != 0) options.wrapper.insert(options.wrapper.begin() + 1, "-r");
  options.wrapper.insert(options.wrapper.end(), {"sh", "-c", script, "sh", directory.string()});
  options.env["STUB_VOP_DIR"] = directory.string();
  Result result = run({"api", "--adapter", "mobile", "poll", "x"}, options);
  // 90: the script could not mount; 127: no unshare; others from unshare itself.
  if (result.status != 0 && result.out.empty()) return std::nullopt;
  return result;
}

TEST(Poll, RecordThatCannotBeCreatedLeavesTheDirectoryArmed) {
  TempDir dir;
  dir.write("emit-event", "");
  const auto result = in_mount_namespace(R"(
    d=$1; shift
    mount --bind "$d" "$d" && mount -o remount,bind,ro "$d" "$d" || exit 90
    "$@"; echo "status=$?"
    test -e "$d/event-emitted" && echo "record left"
    exit 0)",
                                         dir.path());
  if (!result) GTEST_SKIP() << "no private mount namespaces here (unshare -m failed)";
  ASSERT_EQ(result->status, 0) << result->err;
  EXPECT_EQ(result->out, "status=0\n");
  EXPECT_EQ(result->err, "");
  EXPECT_TRUE(fired(dir.path()));  // still armed
}

TEST(Poll, RecordThatCannotBeWrittenIsRemovedAndTheNextPollFires) {
  TempDir dir;
  const auto result = in_mount_namespace(R"(
    d=$1; shift
    mount -t tmpfs -o size=4k tmpfs "$d" || exit 90
    : > "$d/emit-event"
    dd if=/dev/zero of="$d/fill" bs=1k count=64 2>/dev/null
    "$@"; echo "status=$?"
    test -e "$d/event-emitted" && echo "record left"
    rm "$d/fill"
    "$@"; echo "status=$?"
    cat "$d/event-emitted"; echo
    exit 0)",
                                         dir.path());
  if (!result) GTEST_SKIP() << "no private mount namespaces here (unshare -m failed)";
  ASSERT_EQ(result->status, 0) << result->err;
  EXPECT_EQ(result->out, "status=0\n" + kEvent + "status=0\n1\n");
  EXPECT_EQ(result->err, "");
}

}  // namespace
}  // namespace stub_vop::testing
