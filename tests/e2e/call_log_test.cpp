// The call log: one JSON line per run in $STUB_VOP_DIR/calls.jsonl when the test has created
// that file, and nothing at all otherwise.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <sstream>
#include <thread>

#include "support/child.hpp"
#include "support/lines.hpp"
#include "support/replies.hpp"
#include "support/temp_dir.hpp"

namespace stub_vop::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(CallLog, EachRunAppendsItsWordsAsOneJsonLine) {
  struct Case {
    std::vector<std::string> args;
    std::string line;
  };
  const std::string long_word(70 * 1024, 'w');
  const Case cases[] = {
      {{}, R"({"args":[],"refused":true})"},
      {{"endpoint", "list", "--json", "--show-all"},
       R"({"args":["endpoint","list","--json","--show-all"]})"},
      {{"send", "say \"hi\" C:\\tmp"},
       R"({"args":["send","say \"hi\" C:\\tmp"],"stdin":"","stdin_bytes":0})"},
      {{"send", "a\nb\rc\td\be\ff"},
       R"({"args":["send","a\nb\rc\td\be\ff"],"stdin":"","stdin_bytes":0})"},
      {{"x", std::string("\x01\x1f\x7f", 3)},
       "{\"args\":[\"x\",\"\\u0001\\u001f\x7f\"],\"refused\":true}"},
      {{"caf\u00e9", "\u4e2d", "\U0001F600"},
       "{\"args\":[\"caf\u00e9\",\"\u4e2d\",\"\U0001F600\"],\"refused\":true}"},
      {{"send", "", ""}, R"({"args":["send","",""],"stdin":"","stdin_bytes":0})"},
      // Refused lists are logged too, and say so.
      {{"endpoint", "list"}, R"({"args":["endpoint","list"],"refused":true})"},
      {{"api", "--adapter", "mobile", "bind", long_word},
       R"({"args":["api","--adapter","mobile","bind",")" + long_word + "\"]}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line.substr(0, 60));
    TempDir dir;
    dir.write("calls.jsonl", "");
    Options options;
    options.env["STUB_VOP_DIR"] = dir.path().string();
    const Result logged = run(c.args, options);
    EXPECT_EQ(dir.read("calls.jsonl"), c.line + "\n");
    // The log changes nothing else.
    options.env["STUB_VOP_DIR"] = (dir / "elsewhere").string();
    const Result plain = run(c.args, options);
    EXPECT_EQ(logged.status, plain.status);
    EXPECT_EQ(logged.out, plain.out);
    EXPECT_EQ(logged.err, plain.err);
  }
}

TEST(CallLog, SendsInputAsTextOrBase64WithItsCount) {
  struct Case {
    std::string name;
    std::string input;
    std::string members;  // what follows "args"
  };
  const std::string kib16(16 * 1024, 't');
  std::string cut =
      std::string(16 * 1024 - 1, 'c') + "\xe2\x82\xac";  // a character across the limit
  // 16 KiB of the byte 0x80 in base64: "gICA" for each three, "gA==" for the one left.
  std::string base64_of_0x80;
  for (int i = 0; i < 16 * 1024 / 3; ++i) base64_of_0x80 += "gICA";
  const Case cases[] = {
      {"text", "payload\n", R"("stdin":"payload\n","stdin_bytes":8)"},
      {"empty", "", R"("stdin":"","stdin_bytes":0)"},
      {"escaped as the words are", "say \"hi\"\t\\\x01\r\n",
       R"("stdin":"say \"hi\"\t\\\u0001\r\n","stdin_bytes":13)"},
      {"UTF-8", "caf\u00e9 \U0001F600", "\"stdin\":\"caf\u00e9 \U0001F600\",\"stdin_bytes\":10"},
      {"binary", std::string("\xff\x00\xfe", 3), R"("stdin_base64":"/wD+","stdin_bytes":3)"},
      {"exactly 16 KiB", kib16, R"("stdin":")" + kib16 + R"(","stdin_bytes":16384)"},
      {"over 16 KiB", kib16 + "more",
       R"("stdin":")" + kib16 + R"(","stdin_bytes":16388,"stdin_truncated":true)"},
      {"cut back to a whole character", cut,
       R"("stdin":")" + cut.substr(0, 16 * 1024 - 1) +
           R"(","stdin_bytes":16386,"stdin_truncated":true)"},
      {"binary over 16 KiB", std::string(20000, '\x80'),
       R"("stdin_base64":")" + base64_of_0x80 +
           R"(gA==","stdin_bytes":20000,"stdin_truncated":true)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    dir.write("calls.jsonl", "");
    Options options;
    options.env["STUB_VOP_DIR"] = dir.path().string();
    options.input_data = c.input;
    EXPECT_EQ(run({"send", "hi"}, options).out, "QUEUED:hi\n");
    EXPECT_EQ(dir.read("calls.jsonl"), R"({"args":["send","hi"],)" + c.members + "}\n");
  }
}

TEST(CallLog, LinesFollowOneAnotherAndComeBeforeTheReply) {
  TempDir dir;
  dir.write("calls.jsonl", "[\"earlier\"]\n");
  Options options;
  options.env["STUB_VOP_DIR"] = dir.path().string();
  run({"api", "--adapter", "mobile", "seed"}, options);
  // listen never returns: its line is there as soon as it is ready.
  Child listen({"api", "--adapter", "mobile", "listen"}, options);
  EXPECT_EQ(listen.read_line(5s), "READY:stub\n");
  EXPECT_EQ(dir.read("calls.jsonl"),
            "[\"earlier\"]\n"
            R"({"args":["api","--adapter","mobile","seed"]})"
            "\n"
            R"({"args":["api","--adapter","mobile","listen"]})"
            "\n");
}

TEST(CallLog, ConcurrentRunsGiveWholeLines) {
  TempDir dir;
  dir.write("calls.jsonl", "");
  Options options;
  options.env["STUB_VOP_DIR"] = dir.path().string();
  // Lines of exactly 64 KiB with their line feed, each of its own letters, so that any
  // interleaving shows.
  std::vector<std::string> expected;
  std::vector<std::unique_ptr<Child>> runs;
  for (int i = 0; i < 64; ++i) {
    const std::string tag = std::to_string(10 + i);
    const std::string word(64 * 1024 - 53, static_cast<char>('A' + i % 26));
    expected.push_back(R"({"args":["send",")" + tag + R"(",")" + word +
                       R"("],"stdin":"","stdin_bytes":0})");
    ASSERT_EQ(expected.back().size() + 1, 64u * 1024);
    runs.push_back(std::make_unique<Child>(std::vector<std::string>{"send", tag, word}, options));
  }
  for (auto& child : runs) {
    child->close_stdin();
    const auto result = child->wait(30s);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 0);
  }
  std::vector<std::string> lines = lines_of(dir.read("calls.jsonl"));
  std::sort(lines.begin(), lines.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(lines.size(), 64u);
  EXPECT_TRUE(lines == expected) << "lines were interleaved or lost";
}

// Runs that look at the log's end while another run's long line is still going in must not
// take it for a cut line: every round gives exactly one line per run, and none is empty.
TEST(CallLog, ManyConcurrentLongLinesGiveOneLineEachAndNoEmptyOnes) {
  const std::string word(25 * 1024, 'w');
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    TempDir dir;
    dir.write("calls.jsonl", "");
    Options options;
    options.env["STUB_VOP_DIR"] = dir.path().string();
    std::vector<std::unique_ptr<Child>> runs;
    for (int i = 0; i < 100; ++i) {
      runs.push_back(std::make_unique<Child>(
          std::vector<std::string>{"api", "--adapter", "mobile", "bind", word}, options));
    }
    for (auto& child : runs) ASSERT_TRUE(child->wait(60s));
    const std::string log = dir.read("calls.jsonl");
    const std::vector<std::string> lines = lines_of(log);
    EXPECT_EQ(lines.size(), 100u);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), std::string()), 0) << "empty lines";
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 100);
  }
}

// The look at the log's end and the append are one step: a run that has looked (and is held
// up right there by the tracer) keeps a second run out until its line is in, so that the
// second neither starts an empty line nor glues its own onto a cut one.
TEST(CallLog, TheLookAtTheEndAndTheAppendAreOneStep) {
  if (emulated() || !strace_works()) GTEST_SKIP() << "strace is missing or may not trace here";
  TempDir dir;
  dir.write("calls.jsonl", R"({"args":["cut short)");
  Options options;
  options.env["STUB_VOP_DIR"] = dir.path().string();
  Options held_up = options;
  TempDir trace;
  const std::string log = (trace / "log").string();
  // Only the look at the log is held up, not a read of a runtime's own (a sanitizer's).
  held_up.wrapper = {"strace", "-qq",
                     "-o",     log,
                     "-P",     (dir / "calls.jsonl").string(),
                     "-e",     "trace=pread64",
                     "-e",     "inject=pread64:delay_exit=2000000"};
  Child first({"api", "--adapter", "mobile", "bind", "first"}, held_up);
  // The tracer writes the call's line as the hold-up begins: the first run has looked.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (trace.read("log").find("pread64") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_NE(trace.read("log").find("pread64"), std::string::npos) << "the first run never looked";
  const Result second = run({"api", "--adapter", "mobile", "bind", "second"}, options);
  EXPECT_EQ(second.status, 0);
  ASSERT_TRUE(first.wait(20s));
  EXPECT_EQ(dir.read("calls.jsonl"),
            "{\"args\":[\"cut short\n"
            R"({"args":["api","--adapter","mobile","bind","first"]})"
            "\n"
            R"({"args":["api","--adapter","mobile","bind","second"]})"
            "\n");
}

// A `send` waiting for its input holds no other run back: the log's lock is taken only once a
// run's line is ready.
TEST(CallLog, AWaitingSendHoldsNoOtherRunBack) {
  TempDir dir;
  dir.write("calls.jsonl", "");
  Options options;
  options.env["STUB_VOP_DIR"] = dir.path().string();
  Child waiting({"send", "later"}, options);
  std::this_thread::sleep_for(300ms);  // well into its read
  const Result seed = run({"api", "--adapter", "mobile", "seed"}, options, 5s);
  EXPECT_EQ(seed.status, 0) << "a run waited on another run's input";
  EXPECT_EQ(seed.out, "SEEDED:stub\n");
  waiting.write_stdin("input");
  waiting.close_stdin();
  ASSERT_TRUE(waiting.wait(10s));
  EXPECT_EQ(dir.read("calls.jsonl"), R"({"args":["api","--adapter","mobile","seed"]})"
                                     "\n"
                                     R"({"args":["send","later"],"stdin":"input","stdin_bytes":5})"
                                     "\n");
}

// A run cut short in its write (here by a file-size limit just above the log's size) damages
// at most its own line: the next run's line starts on a line of its own.
TEST(CallLog, ARunCutShortDamagesOnlyItsOwnLine) {
  TempDir dir;
  std::string earlier = R"(["earlier","")";
  earlier.insert(earlier.size() - 2, std::string(8192 - earlier.size() - 1, 'e'));
  earlier += "\n";
  ASSERT_EQ(earlier.size(), 8192u);
  dir.write("calls.jsonl", earlier);
  Options options;
  options.env["STUB_VOP_DIR"] = dir.path().string();
  // 18 blocks of 512 or of 1024 bytes, whichever the shell counts in: either way a line of
  // 20 KiB cannot be written whole.
  options.wrapper = {"sh", "-c", "ulimit -f 18 && exec \"$@\"", "sh"};
  EXPECT_EQ(run({"send", std::string(20 * 1024, 'c')}, options).status, 0);
  const std::string cut = dir.read("calls.jsonl");
  ASSERT_GT(cut.size(), earlier.size()) << "the limit did not let part of the line through";
  ASSERT_NE(cut.back(), '\n');
  options.wrapper.clear();
  run({"api", "--adapter", "mobile", "seed"}, options);
  const std::vector<std::string> lines = lines_of(dir.read("calls.jsonl"));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0] + "\n", earlier);
  EXPECT_EQ(lines[1], cut.substr(earlier.size()));
  EXPECT_EQ(lines[2], R"({"args":["api","--adapter","mobile","seed"]})");
  EXPECT_EQ(dir.read("calls.jsonl").back(), '\n');
}

TEST(CallLog, OffUnlessTheFileIsThereAndARegularFileInTheNamedDirectory) {
  const std::vector<std::string> poll = {"api", "--adapter", "mobile", "poll", "x"};
  {
    SCOPED_TRACE("no file: none is created");
    TempDir dir;
    Options options;
    options.env["STUB_VOP_DIR"] = dir.path().string();
    EXPECT_EQ(run(poll, options).status, 0);
    EXPECT_FALSE(dir.has("calls.jsonl"));
  }
  for (const std::optional<std::string>& value : {std::optional<std::string>{}, {""}}) {
    SCOPED_TRACE("the current directory is never logged to");
    TempDir dir;
    dir.write("calls.jsonl", "");
    dir.write("emit-event", "");
    Options options;
    options.cwd = dir.path().string();
    options.env["STUB_VOP_DIR"] = value;
    EXPECT_EQ(run(poll, options).out, kEvent);  // the handshake still uses it
    EXPECT_EQ(dir.read("calls.jsonl"), "");
  }
  {
    SCOPED_TRACE("a link at the name is not written through");
    TempDir dir;
    dir.write("target", "");
    fs::create_symlink(dir / "target", dir / "calls.jsonl");
    Options options;
    options.env["STUB_VOP_DIR"] = dir.path().string();
    EXPECT_EQ(run(poll, options).status, 0);
    EXPECT_EQ(dir.read("target"), "");
  }
  {
    SCOPED_TRACE("a fifo at the name neither blocks nor is written");
    TempDir dir;
    ASSERT_EQ(mkfifo((dir / "calls.jsonl").c_str(), 0600), 0);
    Options options;
    options.env["STUB_VOP_DIR"] = dir.path().string();
    // Without a reader, and with one waiting on it.
    EXPECT_EQ(run({"api", "--adapter", "mobile", "seed"}, options, 10s).out, "SEEDED:stub\n");
    const int reader = open((dir / "calls.jsonl").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    EXPECT_EQ(run({"api", "--adapter", "mobile", "seed"}, options, 10s).out, "SEEDED:stub\n");
    char byte;
    EXPECT_LE(read(reader, &byte, 1), 0);
    // A writer that opened and closed the fifo would have handed its reader an end of file.
    pollfd entry{reader, POLLIN, 0};
    EXPECT_GE(::poll(&entry, 1, 0), 0);
    EXPECT_EQ(entry.revents & POLLHUP, 0) << "the fifo was opened: its reader saw an end of file";
    close(reader);
  }
  {
    SCOPED_TRACE("arguments that are not valid text are never obtained, so never logged");
    TempDir dir;
    dir.write("calls.jsonl", "");
    Options options;
    options.env["STUB_VOP_DIR"] = dir.path().string();
    EXPECT_EQ(run({"send", "\xff"}, options).status, 101);
    EXPECT_EQ(dir.read("calls.jsonl"), "");
  }
  {
    SCOPED_TRACE("a directory at the name");
    TempDir dir;
    fs::create_directory(dir / "calls.jsonl");
    Options options;
    options.env["STUB_VOP_DIR"] = dir.path().string();
    EXPECT_EQ(run({"api", "--adapter", "mobile", "seed"}, options).out, "SEEDED:stub\n");
  }
}

TEST(CallLog, OnlyTheVariableOfExactlyThatNameNamesTheDirectory) {
  // Names that are the variable's first bytes, that begin with all of it, that end with it or
  // that differ from it only in case (all of it, or its first byte alone): each names a
  // directory with a call log of its own, which no run writes to.
  const std::vector<std::string> near = {"STUB_VOP_DI",   "STUB_VOP_DIRS", "STUB_VOP_DIR_",
                                         "XSTUB_VOP_DIR", "stub_vop_dir",  "sTUB_VOP_DIR"};
  std::vector<std::unique_ptr<TempDir>> decoys;
  Options options;
  for (const std::string& name : near) {
    decoys.push_back(std::make_unique<TempDir>());
    decoys.back()->write("calls.jsonl", "");
    options.env[name] = decoys.back()->path().string();
  }
  const std::vector<std::string> seed = {"api", "--adapter", "mobile", "seed"};
  options.env["STUB_VOP_DIR"] = std::nullopt;
  EXPECT_EQ(run(seed, options).out, "SEEDED:stub\n");
  // The variable itself, set by env(1) after all of them, so that they come first in the
  // environment: its directory alone gets the line.
  TempDir dir;
  dir.write("calls.jsonl", "");
  options.wrapper = {"env", "STUB_VOP_DIR=" + dir.path().string()};
  EXPECT_EQ(run(seed, options).out, "SEEDED:stub\n");
  EXPECT_EQ(dir.read("calls.jsonl"), R"({"args":["api","--adapter","mobile","seed"]})"
                                     "\n");
  for (std::size_t i = 0; i < near.size(); ++i) {
    SCOPED_TRACE(near[i]);
    EXPECT_EQ(decoys[i]->read("calls.jsonl"), "");
  }
}

}  // namespace
}  // namespace stub_vop::testing
