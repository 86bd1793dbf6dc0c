// Every reply stays whole, with the right status, under tight resource limits, for a reader
// that takes one byte at a time, and in an empty root directory.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "support/child.hpp"
#include "support/commands.hpp"
#include "support/replies.hpp"
#include "support/temp_dir.hpp"

namespace stub_vop::testing {
namespace {

using namespace std::chrono_literals;

void check_all(const std::vector<std::string>& wrapper, bool bytewise) {
  for (const CommandRun& c : one_run_of_every_command("3")) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    TempDir dir;
    dir.write("emit-event", "");
    Options options;
    options.wrapper = wrapper;
    options.env["STUB_VOP_DIR"] = dir.path().string();
    Child child(c.args, options);
    child.write_stdin(c.input);
    child.close_stdin();
    const std::string out =
        bytewise ? child.read_bytewise(c.out.size(), 10s) : child.read_stdout(c.out.size(), 10s);
    EXPECT_EQ(out, c.out);
    if (c.ending == CommandRun::Ending::waits) {
      child.send_signal(SIGTERM);
      const auto result = child.wait(5s);
      ASSERT_TRUE(result);
      EXPECT_EQ(result->signal, SIGTERM);
      continue;
    }
    const auto result = child.wait(10s);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->out, "");  // nothing after the reply
    EXPECT_EQ(result->status, c.ending == CommandRun::Ending::refused ? 2 : 0) << result->err;
    EXPECT_EQ(result->err, c.err);
  }
}

std::vector<std::string> with_limit(const std::string& limit) {
  return {"sh", "-c", "ulimit " + limit + " && exec \"$@\"", "sh"};
}

TEST(Limits, SixteenMegabytesOfAddressSpace) {
#ifdef STUB_VOP_SANITIZED
  GTEST_SKIP() << "the sanitizers reserve far more address space than this limit allows";
#endif
  if (emulated()) GTEST_SKIP() << "the emulator needs far more address space than this limit";
  check_all(with_limit("-v 16384"), false);
}

TEST(Limits, FourFileDescriptors) {
  check_all(with_limit("-n 4"), false);
}

TEST(Limits, ThirtyTwoKilobyteStack) {
  check_all(with_limit("-s 32"), false);
}

TEST(Limits, ReaderTakingOneByteAtATime) {
  check_all({}, true);
}

}  // namespace
}  // namespace stub_vop::testing

namespace stub_vop::testing {
namespace {

namespace fs = std::filesystem;

// The program alone in an otherwise empty root: no loader, no libraries, no /dev, no /proc.
class EmptyRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    if (emulated()) GTEST_SKIP() << "the emulator is not in the empty root";
    const std::string headers = "readelf -lW '" + binary_path() + "' 2>/dev/null | grep -q INTERP";
    if (std::system(headers.c_str()) == 0) {
      GTEST_SKIP() << "this build of the program is linked dynamically (debug, sanitizers)";
    }
    fs::copy_file(binary_path(), root_ / "stub-vop");
    options_.binary = "/stub-vop";
    options_.wrapper = {"chroot", root_.path().string()};
    // Without root, a user namespace grants the right to change the root.
    if (geteuid() != 0) options_.wrapper.insert(options_.wrapper.begin(), {"unshare", "-r"});
    if (run({"api", "--adapter", "mobile", "seed"}, options_).status == 127) {
      GTEST_SKIP() << "cannot change the root directory here (chroot, unshare -r)";
    }
  }

  TempDir root_;
  Options options_;
};

TEST_F(EmptyRoot, EveryEndingWorks) {
  const Result listed = run({"endpoint", "list", "--json", "--show-all"}, options_);
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(listed.out, kEndpointList);

  const Result refused = run({"x"}, options_);
  EXPECT_EQ(refused.status, 2);
  EXPECT_EQ(refused.err, "stub-vop: unexpected args [\"x\"]\n");

  root_.write("emit-event", "");
  options_.env["STUB_VOP_DIR"] = "/";
  const Result polled = run({"api", "--adapter", "mobile", "poll", "x"}, options_);
  EXPECT_EQ(polled.out, kEvent);
  EXPECT_EQ(root_.read("event-emitted"), "1");
}

TEST_F(EmptyRoot, ClosedStreamsWithoutDevNullStayMissing) {
  // There is no /dev/null to put on the closed descriptors, so they stay closed and count as
  // streams that do not exist: the reply vanishes, the status is unaffected.
  options_.output = Options::Output::closed;
  options_.input = Options::Input::closed;
  EXPECT_EQ(run({"endpoint", "list", "--json", "--show-all"}, options_).status, 0);
  EXPECT_EQ(run({"send", "m"}, options_).status, 0);
  options_.error_path = "/nonexistent/so/closed";
  EXPECT_EQ(run({"x"}, options_).status, 2);
}

}  // namespace
}  // namespace stub_vop::testing
