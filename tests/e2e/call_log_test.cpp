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
#include "support/json.hpp"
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

// A log that the file system will not lock (one without its lock service) could get lines
// that cut into one another: a run that would answer is refused instead, naming the step, and
// writes no line; a refused list keeps its own line.
TEST(CallLog, ALogThatCannotBeLockedRefusesTheRun) {
  if (emulated() || !strace_works()) GTEST_SKIP() << "strace is missing or may not trace here";
  struct Case {
    std::vector<std::string> args;
    std::string fault;  // fault-seed's content, if any
    std::string err;    // after the directory's path
  };
  const std::vector<std::string> seed = {"api", "--adapter", "mobile", "seed"};
  const Case cases[] = {
      {seed, "", "/calls.jsonl: cannot lock the call log: flock: No locks available\n"},
      {seed, "status 4\nstdout never\n",
       "/calls.jsonl: cannot lock the call log: flock: No locks available\n"},
      {{"send", "m"}, "", "/calls.jsonl: cannot lock the call log: flock: No locks available\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.fault);
    TempDir dir;
    dir.write("calls.jsonl", "");
    if (!c.fault.empty()) dir.write("fault-seed", c.fault);
    Options options;
    options.env["STUB_VOP_DIR"] = dir.path().string();
    options.wrapper = {"strace", "-qq", "-o", "/dev/null", "-e", "inject=flock:error=ENOLCK"};
    const Result result = run(c.args, options);
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "stub-vop: " + dir.path().string() + c.err);
    EXPECT_EQ(dir.read("calls.jsonl"), "");
  }
  TempDir dir;
  dir.write("calls.jsonl", "");
  Options options;
  options.env["STUB_VOP_DIR"] = dir.path().string();
  options.wrapper = {"strace", "-qq", "-o", "/dev/null", "-e", "inject=flock:error=ENOLCK"};
  const Result refused = run({"no", "such"}, options);
  EXPECT_EQ(refused.status, 2);
  EXPECT_EQ(refused.err, "stub-vop: unexpected args [\"no\", \"such\"]\n");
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
  // Its input has ended before it starts: a send whose input kept it waiting would make its run
  // file under the same limit, and a run that cannot make itself known is refused.
  options.input = Options::Input::null;
  EXPECT_EQ(run({"send", std::string(20 * 1024, 'c')}, options).status, 0);
  options.input = Options::Input::pipe;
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

// What a test asks a line to show besides: the working directory (log-cwd) and the values of
// the variables it names (log-env). The members come after every other one, in that order.
TEST(CallLog, ShowsTheWorkingDirectoryWhenAsked) {
  struct Case {
    std::string name;
    std::string directory;  // made in the test's directory, as the run's working directory
    std::string member;     // with `@` for the test directory's path
  };
  const Case cases[] = {
      {"text, escaped as words are", "say \"hi\"\\", R"("cwd":"@/say \"hi\"\\")"},
      {"UTF-8", "caf\u00e9", "\"cwd\":\"@/caf\u00e9\""},
      // Bytes that are not UTF-8: the whole path in base64, as the input is.
      {"not text", "caf\xff", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    dir.write("calls.jsonl", "");
    dir.write("log-cwd", "");
    fs::create_directory(dir / c.directory);
    Options options;
    options.env["STUB_VOP_DIR"] = dir.path().string();
    options.cwd = (dir / c.directory).string();
    EXPECT_EQ(run({"api", "--adapter", "mobile", "seed"}, options).out, "SEEDED:stub\n");
    std::string member = c.member;
    if (member.empty()) {
      const std::string bytes = options.cwd;
      member = "\"cwd_base64\":\"";
      // The expected encoding, worked out here: three bytes to four letters.
      const char* letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
      for (std::size_t i = 0; i < bytes.size(); i += 3) {
        unsigned value = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) value |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        if (i + 2 < bytes.size()) value |= static_cast<unsigned char>(bytes[i + 2]);
        member += letters[value >> 18];
        member += letters[(value >> 12) & 63];
        member += i + 1 < bytes.size() ? letters[(value >> 6) & 63] : '=';
        member += i + 2 < bytes.size() ? letters[value & 63] : '=';
      }
      member += "\"";
    } else {
      member.replace(member.find('@'), 1, dir.path().string());
    }
    EXPECT_EQ(dir.read("calls.jsonl"),
              R"({"args":["api","--adapter","mobile","seed"],)" + member + "}\n");
  }
  {
    SCOPED_TRACE("a directory that is gone: null");
    TempDir dir;
    dir.write("calls.jsonl", "");
    dir.write("log-cwd", "");
    fs::create_directory(dir / "gone");
    Options options;
    options.env["STUB_VOP_DIR"] = dir.path().string();
    options.wrapper = {"sh", "-c", "cd \"$0\" && rmdir \"$0\" && exec \"$@\"",
                       (dir / "gone").string()};
    EXPECT_EQ(run({"api", "--adapter", "mobile", "seed"}, options).out, "SEEDED:stub\n");
    EXPECT_EQ(dir.read("calls.jsonl"), R"({"args":["api","--adapter","mobile","seed"],"cwd":null})"
                                       "\n");
  }
}

TEST(CallLog, ShowsTheValuesOfTheNamedVariablesAndNoOthers) {
  TempDir dir;
  dir.write("calls.jsonl", "");
  // Twice the same name, an empty line, a line ending in CRLF, a name that is set to bytes
  // that are not text, one that is not set, and one holding `=`, which no variable's name does.
  dir.write("log-env", "SHOWN\nUNSET\n\nSHOWN\r\nRAW\r\nLEAKY=PART\nEMPTY");
  Options options;
  options.env["STUB_VOP_DIR"] = dir.path().string();
  options.env["SHOWN"] = "a \"b\"\n";
  options.env["EMPTY"] = "";
  options.env["RAW"] = "\xff\x01";
  options.env["UNSET"] = std::nullopt;
  options.env["SECRET"] = "hunter2";
  // A name that ends where another's value goes on: "LEAKY=PART" must not find "LEAKY".
  options.env["LEAKY"] = "PART=hidden";
  EXPECT_EQ(run({"api", "--adapter", "mobile", "seed"}, options).out, "SEEDED:stub\n");
  const std::string line = dir.read("calls.jsonl");
  EXPECT_EQ(line, R"({"args":["api","--adapter","mobile","seed"],)"
                  R"("env":{"SHOWN":"a \"b\"\n","UNSET":null,"RAW":null,"EMPTY":""},)"
                  R"("env_base64":{"RAW":"/wE="}})"
                  "\n");
  EXPECT_EQ(line.find("hunter2"), std::string::npos);
  EXPECT_EQ(line.find("hidden"), std::string::npos);
  {
    SCOPED_TRACE("after every other member, the directory first; an empty file shows nothing");
    TempDir both;
    both.write("calls.jsonl", "");
    both.write("log-cwd", "");
    both.write("log-env", "SHOWN\n");
    both.write("fault-send", "status 3\n");
    options.env["STUB_VOP_DIR"] = both.path().string();
    options.cwd = both.path().string();
    options.input_data = "in";
    EXPECT_EQ(run({"send", "x"}, options).status, 3);
    both.write("log-env", "");
    EXPECT_EQ(run({"send", "x"}, options).status, 3);
    EXPECT_EQ(
        both.read("calls.jsonl"),
        R"({"args":["send","x"],"fault":"fault-send","answer":1,"stdin":"in","stdin_bytes":2,)"
        R"("cwd":")" +
            both.path().string() +
            R"(","env":{"SHOWN":"a \"b\"\n"}})"
            "\n"
            R"({"args":["send","x"],"fault":"fault-send","answer":1,"stdin":"in","stdin_bytes":2,)"
            R"("cwd":")" +
            both.path().string() +
            R"("})"
            "\n");
  }
  {
    SCOPED_TRACE("the first 16 KiB are read whole, and a name may be as long as they are");
    TempDir edges;
    edges.write("calls.jsonl", "");
    const std::string name(10000, 'N');
    Options long_names;
    long_names.env["STUB_VOP_DIR"] = edges.path().string();
    long_names.env[name] = "long";
    long_names.env["LAST"] = "here";
    long_names.env["LASTX"] = "cut";
    // Lines of SHORT (unset), the long name and a filler that make the file's first 16 KiB end
    // with `last`, and then `rest`.
    const auto names = [&](const std::string& last, const std::string& rest) {
      const std::string head = "SHORT\n" + name + "\n";
      return head + std::string(16 * 1024 - head.size() - last.size() - 1, 'F') + "\n" + last +
             rest;
    };
    const std::string shown = R"("env":{"SHORT":null,")" + name + R"(":"long","F)";
    struct Case {
      std::string file;
      std::string last;  // how the line's env object ends
    };
    const Case cases[] = {
        {names("LAST", ""), R"(":null,"LAST":"here"}})"},  // exactly 16 KiB, no line feed
        {names("LAST", "\n"), R"(":null,"LAST":"here"}})"},
        {names("LAST", "X\n"), R"(":null}})"},  // LASTX goes on past them: cut, no name
    };
    for (const Case& c : cases) {
      edges.write("log-env", c.file);
      edges.write("calls.jsonl", "");
      run({"api", "--adapter", "mobile", "seed"}, long_names);
      const std::string line = edges.read("calls.jsonl");
      const std::size_t at = line.find(R"("env":)");
      ASSERT_NE(at, std::string::npos);
      EXPECT_TRUE(line.compare(at, shown.size(), shown) == 0) << line.substr(at, 80);
      EXPECT_TRUE(line.size() > c.last.size() + 1 &&
                  line.compare(line.size() - c.last.size() - 1, c.last.size(), c.last) == 0)
          << line.substr(line.size() - std::min<std::size_t>(line.size(), 60));
    }
  }
}

// The line of a run whose names' file names several variables whose values are not text is
// still one JSON object: "env_base64" holds each of those names once, in the file's order.
TEST(CallLog, SeveralValuesThatAreNotTextStayOneJsonObject) {
  TempDir dir;
  dir.write("calls.jsonl", "");
  dir.write("log-env", "RAW1\nTEXT\nRAW2\nUNSET\nRAW3\n");
  Options options;
  options.env["STUB_VOP_DIR"] = dir.path().string();
  options.env["RAW1"] = "\xff";
  options.env["TEXT"] = "t";
  options.env["RAW2"] = "\xfe\x01";
  options.env["UNSET"] = std::nullopt;
  options.env["RAW3"] = "caf\xe9";
  EXPECT_EQ(run({"api", "--adapter", "mobile", "seed"}, options).out, "SEEDED:stub\n");
  const std::vector<std::string> lines = lines_of(dir.read("calls.jsonl"));
  ASSERT_EQ(lines.size(), 1u);
  const std::optional<Json> line = parse_json(lines[0]);
  ASSERT_TRUE(line) << lines[0];
  EXPECT_EQ(line->names(), (std::vector<std::string>{"args", "env", "env_base64"}));
  const Json* env = line->member("env");
  const Json* base64 = line->member("env_base64");
  ASSERT_TRUE(env && base64) << lines[0];
  EXPECT_EQ(env->names(), (std::vector<std::string>{"RAW1", "TEXT", "RAW2", "UNSET", "RAW3"}));
  for (const char* name : {"RAW1", "RAW2", "UNSET", "RAW3"}) {
    EXPECT_EQ(env->member(name)->kind, Json::Kind::null) << name;
  }
  EXPECT_TRUE(env->member("TEXT")->is_string("t"));
  EXPECT_EQ(base64->names(), (std::vector<std::string>{"RAW1", "RAW2", "RAW3"}));
  EXPECT_TRUE(base64->member("RAW1")->is_string("/w=="));
  EXPECT_TRUE(base64->member("RAW2")->is_string("/gE="));
  EXPECT_TRUE(base64->member("RAW3")->is_string("Y2Fm6Q=="));
}

// A names' file longer than what is read of it (its first 16 KiB), cut inside a name: the line
// is JSON, it holds the names before the cut, and never the cut name's first part as a name.
TEST(CallLog, ANamesFileCutInsideANameGivesTheNamesBeforeTheCut) {
  TempDir dir;
  dir.write("calls.jsonl", "");
  const std::string before = "FIRST\nSECOND\n";
  // Empty lines, which name nothing, up to where the 16 KiB end four bytes into "ABCDEFGH".
  dir.write("log-env",
            before + std::string(16 * 1024 - 4 - before.size(), '\n') + "ABCDEFGH\nAFTER\n");
  Options options;
  options.env["STUB_VOP_DIR"] = dir.path().string();
  options.env["FIRST"] = "1";
  options.env["SECOND"] = "2";
  options.env["ABCD"] = "cut";
  EXPECT_EQ(run({"api", "--adapter", "mobile", "seed"}, options).out, "SEEDED:stub\n");
  const std::vector<std::string> lines = lines_of(dir.read("calls.jsonl"));
  ASSERT_EQ(lines.size(), 1u);
  const std::optional<Json> line = parse_json(lines[0]);
  ASSERT_TRUE(line) << lines[0];
  const Json* env = line->member("env");
  ASSERT_TRUE(env) << lines[0];
  ASSERT_TRUE(env->member("FIRST")) << lines[0];
  EXPECT_TRUE(env->member("FIRST")->is_string("1"));
  ASSERT_TRUE(env->member("SECOND")) << lines[0];
  EXPECT_TRUE(env->member("SECOND")->is_string("2"));
  // The names after the cut, whole, may be read too.
  for (const std::string& name : env->names()) {
    EXPECT_TRUE(name == "FIRST" || name == "SECOND" || name == "ABCDEFGH" || name == "AFTER")
        << name;
  }
}

// A client that gives `vop` an environment of its own loses STUB_VOP_DIR. A copy or link of the
// program in a directory of the test's own, with stub-vop.dir beside it naming the handshake
// directory, still finds it: its runs are faulted and logged as any other, and marked.
class BesideTheProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    dir.write("calls.jsonl", "");
    // A hard link where the file system allows one, else a copy: the same file either way.
    std::error_code failed;
    fs::create_hard_link(binary_path(), bin / "vop", failed);
    if (failed) fs::copy_file(binary_path(), bin / "vop");
    bin.write("stub-vop.dir", dir.path().string() + "\n");
    cleared.binary = (bin / "vop").string();
    cleared.emulator = emulator_prefix();
    cleared.env["STUB_VOP_DIR"] = std::nullopt;
  }

  TempDir dir;  // the handshake directory
  TempDir bin;  // where the test placed the program
  Options cleared;
};

TEST_F(BesideTheProgram, ARunWithoutTheVariableTakesTheDirectoryFromTheFile) {
  if (!STUB_VOP_LINUX_EXTRAS) {
    // The portable build has no way to its own path: the file changes nothing.
    EXPECT_EQ(run({"api", "--adapter", "mobile", "seed"}, cleared).out, "SEEDED:stub\n");
    EXPECT_EQ(dir.read("calls.jsonl"), "");
    return;
  }
  dir.write("fault-seed", "stderr no seed\nstatus 4\n");
  dir.write("emit-event", "");
  const Result faulted = run({"api", "--adapter", "mobile", "seed"}, cleared);
  EXPECT_EQ(faulted.status, 4);
  EXPECT_EQ(faulted.err, "no seed\n");
  // The event handshake uses it as well.
  EXPECT_EQ(run({"api", "--adapter", "mobile", "poll", "x"}, cleared).out, kEvent);
  EXPECT_TRUE(dir.has("event-emitted"));
  // A link in a directory of its own is looked beside, not its target.
  TempDir linked;
  fs::create_symlink(bin / "vop", linked / "vop");
  linked.write("stub-vop.dir", dir.path().string());  // no line feed
  Options through_link = cleared;
  through_link.binary = (linked / "vop").string();
  run({"send", "linked"}, through_link);
  // Started by a path relative to its working directory, and, when it runs natively, found on
  // the PATH of an environment that holds nothing else, with its file's line ended by CRLF.
  Options relative = cleared;
  relative.cwd = bin.path().string();
  relative.binary = "./vop";
  run({"send", "relative"}, relative);
  if (!emulated()) {
    bin.write("stub-vop.dir", dir.path().string() + "\r\n");
    Options only_path;
    only_path.wrapper = {"env", "-i", "PATH=" + bin.path().string()};
    only_path.binary = "vop";
    run({"send", "on PATH"}, only_path);
  }
  const std::vector<std::string> lines = lines_of(dir.read("calls.jsonl"));
  std::vector<std::string> expected = {
      R"({"args":["api","--adapter","mobile","seed"],"fault":"fault-seed","answer":1,"env_cleared":true})",
      R"({"args":["api","--adapter","mobile","poll","x"],"env_cleared":true})",
      R"({"args":["send","linked"],"stdin":"","stdin_bytes":0,"env_cleared":true})",
      R"({"args":["send","relative"],"stdin":"","stdin_bytes":0,"env_cleared":true})",
  };
  if (!emulated()) {
    expected.push_back(
        R"({"args":["send","on PATH"],"stdin":"","stdin_bytes":0,"env_cleared":true})");
  }
  EXPECT_EQ(lines, expected);
}

TEST_F(BesideTheProgram, TheVariableWinsAndAMissingDirectoryChangesNothing) {
  const std::vector<std::string> seed = {"api", "--adapter", "mobile", "seed"};
  dir.write("fault-seed", "status 4\n");
  {
    SCOPED_TRACE("set: its directory, unmarked");
    TempDir other;
    other.write("calls.jsonl", "");
    Options set = cleared;
    set.env["STUB_VOP_DIR"] = other.path().string();
    EXPECT_EQ(run(seed, set).out, "SEEDED:stub\n");
    EXPECT_EQ(other.read("calls.jsonl"), R"({"args":["api","--adapter","mobile","seed"]})"
                                         "\n");
  }
  {
    SCOPED_TRACE("set to the empty string: no directory, as without the file");
    Options empty = cleared;
    empty.env["STUB_VOP_DIR"] = "";
    EXPECT_EQ(run(seed, empty).out, "SEEDED:stub\n");
  }
  {
    SCOPED_TRACE("set to bytes that are not text: no directory, and no look beside the program");
    Options not_text = cleared;
    not_text.env["STUB_VOP_DIR"] = "\xff";
    EXPECT_EQ(run(seed, not_text).out, "SEEDED:stub\n");
  }
  {
    SCOPED_TRACE("a directory that is gone: the run answers as without one");
    bin.write("stub-vop.dir", (dir / "gone").string() + "\n");
    const Result result = run(seed, cleared);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "SEEDED:stub\n");
    EXPECT_EQ(result.err, "");
    EXPECT_FALSE(dir.has("gone"));
  }
  {
    SCOPED_TRACE("what cannot be a directory's name, as for the variable");
    bin.write("stub-vop.dir", "\xff/x");
    EXPECT_EQ(run(seed, cleared).out, "SEEDED:stub\n");
    bin.write("stub-vop.dir", dir.path().string() + std::string("\0", 1));
    EXPECT_EQ(run(seed, cleared).out, "SEEDED:stub\n");
  }
  EXPECT_EQ(dir.read("calls.jsonl"), "");
}

// A program without the file beside it does exactly what it did: its one look for the file is
// the only system call that the run without the variable adds.
TEST_F(BesideTheProgram, WithoutTheFileTheOnlyTraceIsOneLook) {
  if (!STUB_VOP_LINUX_EXTRAS) GTEST_SKIP() << "the portable build does not look";
  if (emulated() || !strace_works()) GTEST_SKIP() << "strace is missing or may not trace here";
  fs::remove(bin / "stub-vop.dir");
  TempDir trace;
  Options traced = cleared;
  traced.wrapper = {"strace", "-qq", "-f", "-o", (trace / "log").string()};
  const Result result = run({"api", "--adapter", "mobile", "seed"}, traced);
  EXPECT_EQ(result.out, "SEEDED:stub\n");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 0);
  const std::string log = trace.read("log");
  std::vector<std::string> looks;
  for (const std::string& line : lines_of(log)) {
    // The program's own calls: not its start, nor a sanitizer's runtime reading the program's
    // path and words from /proc, which names the directory too.
    if (line.find(bin.path().string()) != std::string::npos &&
        line.find("execve(") == std::string::npos &&
        line.find("readlink(\"/proc/self/exe\"") == std::string::npos &&
        line.find(" read(") == std::string::npos) {
      looks.push_back(line);
    }
  }
  ASSERT_EQ(looks.size(), 1u) << log;
  EXPECT_NE(looks[0].find((bin / "stub-vop.dir").string() + "\""), std::string::npos) << looks[0];
  EXPECT_NE(looks[0].find("ENOENT"), std::string::npos) << looks[0];
}

}  // namespace
}  // namespace stub_vop::testing
