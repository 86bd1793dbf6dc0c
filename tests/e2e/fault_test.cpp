// Fault files: `fault-<command>` in the handshake directory makes that command answer as the
// file says (status, lines on either stream, a delay, no end at all, once only) instead of
// its reply, and a wrong file is refused with its name and line.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <thread>
#include <tuple>

#include "support/cases.hpp"
#include "support/child.hpp"
#include "support/handshake_options.hpp"
#include "support/lines.hpp"
#include "support/replies.hpp"
#include "support/start_barrier.hpp"
#include "support/temp_dir.hpp"
#include "support/trace.hpp"

namespace stub_vop::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::vector<std::string> kSeed = {"api", "--adapter", "mobile", "seed"};
const std::vector<std::string> kPoll = {"api", "--adapter", "mobile", "poll", "x"};

// The counts of the state directory: "<fault file>.<16 hex digits>", beside what else the runs
// keep there.
std::vector<fs::path> count_files_of(const TempDir& dir) {
  std::vector<fs::path> found;
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(dir / ".stub-vop", ignored)) {
    const std::string name = entry.path().filename().string();
    const std::size_t dot = name.find('.');
    if (dot != std::string::npos && name.size() == dot + 17 &&
        name.find_first_not_of("0123456789abcdef", dot + 1) == std::string::npos) {
      found.push_back(entry.path());
    }
  }
  return found;
}

TEST(Fault, EachKey) {
  for (const FaultCase& c : kFaultCases) {
    SCOPED_TRACE(c.file.substr(0, 60));
    TempDir dir;
    dir.write("fault-seed", c.file);
    const Result result = run(kSeed, in(dir));
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, c.err);
    EXPECT_TRUE(dir.has("fault-seed"));  // a run never takes the file away
  }
}

TEST(Fault, LinesKeepTheirOrderAcrossTheStreams) {
  TempDir dir;
  dir.write("fault-seed", "stderr 1\nstdout 2\nstdout 3\nstderr 4\nstdout 5\n");
  EXPECT_EQ(run(kSeed, merged(dir)).out, "1\n2\n3\n4\n5\n");
}

// The writes to the two streams of a seed run that the fault file in `dir` answers with status
// 1, and the whole trace they come from.
struct TracedWrites {
  std::vector<std::string> writes;
  std::string log;
};

TracedWrites traced_seed_writes(const TempDir& dir) {
  TempDir trace;
  Options options = in(dir);
  const std::string log = (trace / "log").string();
  options.wrapper = {"strace", "-qq", "-o", log, "-e", "trace=write", "-e", "signal=none"};
  EXPECT_EQ(run(kSeed, options).status, 1);
  TracedWrites traced{{}, trace.read("log")};
  traced.writes = stream_writes(traced.log);
  return traced;
}

TEST(Fault, EachLineReachesItsStreamInOneWrite) {
  if (emulated() || !strace_works()) GTEST_SKIP() << "strace is missing or may not trace here";
  TempDir dir;
  const std::string long_line(3000, 'x');  // longer than the output buffer
  dir.write("fault-seed", "stdout one\nstderr two\nstdout " + long_line + "\nstdout\n");
  const TracedWrites traced = traced_seed_writes(dir);
  const std::vector<std::string> expected = {
      "write(1, = 4",
      "write(2, = 4",
      "write(1, = " + std::to_string(long_line.size() + 1),
      "write(1, = 1",
  };
  EXPECT_EQ(traced.writes, expected) << traced.log;
}

// Bytes without a line feed are out before what comes after them: a line on the other stream,
// a delay, the end.
TEST(Fault, ExactBytesKeepTheirPlaceAmongLinesAndDelays) {
  TempDir dir;
  dir.write("fault-seed",
            "stdout-text 1\nstderr-text 2\nstdout-bytes Mw==\nstderr 4\nstdout-text 5\n");
  EXPECT_EQ(run(kSeed, merged(dir)).out, "1234\n5");
  dir.write("fault-seed", "stdout-text partial\ndelay 400\nstdout-text rest\nstatus 0\n");
  const auto start = std::chrono::steady_clock::now();
  Child child(kSeed, in(dir));
  EXPECT_EQ(child.read_stdout(7, 10s), "partial");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 390ms) << "the bytes waited for the delay";
  EXPECT_EQ(child.read_stdout(4, 20s), "rest");
  const auto result = child.wait(20s);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 0);
}

TEST(Fault, ExactBytesReachTheirStreamInOneWrite) {
  if (emulated() || !strace_works()) GTEST_SKIP() << "strace is missing or may not trace here";
  TempDir dir;
  const std::string long_text(3000, 'x');  // longer than the output buffer
  // "a\nb", "\r\n", and bytes with line feeds inside that the line buffer would cut in two.
  dir.write("fault-seed", "stdout-text " + long_text +
                              "\nstdout-bytes YQpi\nstderr-bytes DQo=\nstdout-bytes CgoKeA==\n"
                              "stdout-text\nstdout-text x\n");
  const TracedWrites traced = traced_seed_writes(dir);
  const std::vector<std::string> expected = {
      "write(1, = " + std::to_string(long_text.size()),
      "write(1, = 3",
      "write(2, = 2",
      "write(1, = 4",
      "write(1, = 1",
  };
  EXPECT_EQ(traced.writes, expected) << traced.log;
}

// "star-2 fails twice, then answers; other stars print a line and then answer; every other id
// fails at once", in one file: the first case that holds answers, each case with its own count.
TEST(Fault, CasesAnswerInFileOrderEachWithItsOwnTurns) {
  TempDir dir;
  dir.write("calls.jsonl", "");
  dir.write("fault-digest",
            "when 3 star-2\nstderr star-2 down\nstatus 1\nthen\nstatus 2\nthen\nreply\n"
            "case\nwhen-glob 3 star-?\nstdout-text star \nreply\n"
            "case\nwords 4\nstatus 9\n");
  auto digest = [](const std::string& id) {
    return std::vector<std::string>{"endpoint", "digest", id, "--json"};
  };
  struct Step {
    std::string id;
    int status;
    std::string out;
    std::string err;
    std::string answer;  // as the log shows it
    std::string case_number;
  };
  const Step steps[] = {
      {"star-3", 0, "star " + kTurns, "", "1", "2"},
      {"star-2", 1, "", "star-2 down\n", "1", "1"},
      {"star-1", 0, "star " + kTurns, "", "1", "2"},
      {"star-2", 2, "", "", "2", "1"},
      {"star-10", 9, "", "", "1", "3"},
      {"star-2", 0, kTurns, "", "3", "1"},
      {"star-2", 0, kTurns, "", "3", "1"},
  };
  std::string log;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.id);
    const Result result = run(digest(step.id), in(dir));
    EXPECT_EQ(result.status, step.status);
    EXPECT_EQ(result.out, step.out);
    EXPECT_EQ(result.err, step.err);
    log += R"({"args":["endpoint","digest",")" + step.id +
           R"(","--json"],"fault":"fault-digest","answer":)" + step.answer + R"(,"case":)" +
           step.case_number + "}\n";
  }
  EXPECT_EQ(dir.read("calls.jsonl"), log);
}

// Each case's answers are used by exactly one run each, however many runs of both cases start
// at once.
TEST(Fault, EachCaseCountsItsOwnAnswersUnderManyConcurrentRuns) {
  TempDir dir;
  constexpr int kAnswers = 40;
  constexpr int kRuns = 80;  // of each case
  std::string file = "when 5 a\n" + numbered_answers(kAnswers) + "case\nwhen-glob 5 b*\n";
  for (int i = 1; i <= kAnswers; ++i) {
    if (i != 1) file += "then\n";
    file += "stdout b" + std::to_string(i) + "\nstatus 4\n";
  }
  dir.write("fault-bind", file);
  std::vector<std::unique_ptr<Child>> runs;
  for (int i = 0; i < kRuns; ++i) {
    for (const char* value : {"a", "bee"}) {
      runs.push_back(std::make_unique<Child>(
          std::vector<std::string>{"api", "--adapter", "mobile", "bind", value}, in(dir)));
    }
  }
  std::map<std::string, int> printed;
  for (auto& child : runs) {
    const auto result = child->wait(60s);
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->status == 3 || result->status == 4) << result->status;
    ++printed[result->out];
  }
  for (int i = 1; i < kAnswers; ++i) {
    EXPECT_EQ(printed[std::to_string(i) + "\n"], 1) << "answer " << i;
    EXPECT_EQ(printed["b" + std::to_string(i) + "\n"], 1) << "answer b" << i;
  }
  EXPECT_EQ(printed[std::to_string(kAnswers) + "\n"], kRuns - kAnswers + 1);
  EXPECT_EQ(printed["b" + std::to_string(kAnswers) + "\n"], kRuns - kAnswers + 1);
  // Two counts, one per case.
  EXPECT_EQ(count_files_of(dir).size(), 2u);
}

// `send` with a condition on its input decides once the input has ended: what came anywhere in
// it, however it was cut, past what the log keeps too.
TEST(Fault, SendDecidesOnItsInputOnceItHasEnded) {
  TempDir dir;
  dir.write("calls.jsonl", "");
  dir.write("fault-send",
            "input-contains \"urgent\"\nstderr too urgent\nstatus 7\n"
            "case\nwhen 2 hi\nwhen-glob 3 ?*\nstatus 8\n");
  {
    SCOPED_TRACE("the text cut in two, after more than the log keeps");
    Child child({"send", "hi"}, in(dir));
    child.write_stdin(std::string(1 << 20, 'i') + "{\"urg");
    EXPECT_EQ(child.read_line(200ms), "");
    child.write_stdin("ent\": 1}");
    EXPECT_EQ(child.read_line(200ms), "");  // nothing before the input has ended
    child.close_stdin();
    const auto result = child.wait(20s);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 7);
    EXPECT_EQ(result->err, "too urgent\n");
    const std::string line = dir.read("calls.jsonl");
    EXPECT_EQ(line.substr(0, line.find(",\"stdin\"")),
              R"({"args":["send","hi"],"fault":"fault-send","answer":1)");
  }
  struct Case {
    std::vector<std::string> args;
    std::string input;
    int status;
    std::string out;
  };
  const Case cases[] = {
      {{"send", "hi"}, "\"urgent\"", 7, ""},
      {{"send", "hi"}, "urgent", 0, "QUEUED:hi\n"},
      {{"send", "hi", "x"}, "", 8, ""},
      {{"send", "hi", ""}, "\"urgent", 0, "QUEUED:hi\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    Options options = in(dir);
    options.input_data = c.input;
    const Result result = run(c.args, options);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.out, c.out);
  }
}

// The search goes over the input once, whatever the text and the input repeat: a long text
// that almost matches at every byte of a long input costs no more than any other.
TEST(Fault, InputContainsTakesTimeInProportionToTheInput) {
  TempDir dir;
  const std::string text = std::string(60'000, 'a') + "b";
  dir.write("fault-send", "input-contains " + text + "\nstatus 7\n");
  struct Case {
    std::string input;
    int status;
  };
  const Case cases[] = {
      {std::string(4 << 20, 'a'), 0},
      {std::string(4 << 20, 'a') + "b", 7},
      {std::string(1 << 20, 'a') + "ab" + std::string(1 << 20, 'a'), 7},
      {"ab" + text.substr(1), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input.size());
    Options options = in(dir);
    options.input_data = c.input;
    // Loose: a search that went back over the input would take minutes here.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(run({"send", "hi"}, options).status, c.status);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
  }
}

// Decided after the input, the turn is taken after it too: a run killed while its input still
// came has used nothing.
TEST(Fault, ASendKilledBeforeItsInputEndedTakesNoTurn) {
  TempDir dir;
  dir.write("fault-send", "input-contains yes\nonce\nstatus 7\n");
  {
    Child child({"send", "hi"}, in(dir));
    child.write_stdin("yes");
    EXPECT_EQ(child.read_line(200ms), "");
    child.send_signal(SIGKILL);
    ASSERT_TRUE(child.wait(20s));
  }
  Options options = in(dir);
  options.input_data = "yes";
  EXPECT_EQ(run({"send", "hi"}, options).status, 7);
  EXPECT_EQ(run({"send", "hi"}, options).status, 0);
}

TEST(Fault, EveryCommandHasItsOwnFileAndARefusalHasNone) {
  struct Case {
    std::vector<std::string> args;
    std::string command;
  };
  const Case cases[] = {
      {{"api", "--adapter", "mobile", "bind", "v"}, "bind"},
      {kSeed, "seed"},
      {{"api", "--adapter", "mobile", "listen"}, "listen"},
      {kPoll, "poll"},
      {{"endpoint", "list", "--json", "--show-all"}, "list"},
      {{"send", "hi"}, "send"},
      {{"endpoint", "digest", "7", "--follow", "--json"}, "follow"},
      {{"endpoint", "digest", "7", "--json"}, "digest"},
      {{"endpoint", "digest", "7", "--json", "--after", "5"}, "after"},
  };
  TempDir dir;
  dir.write("emit-event", "");
  for (const Case& c : cases) {
    dir.write("fault-" + c.command, "stdout " + c.command + " faulted\nstatus 9\n");
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    // listen and the follow stream end, and poll spends no event.
    const Result result = run(c.args, in(dir));
    EXPECT_EQ(result.status, 9);
    EXPECT_EQ(result.out, c.command + " faulted\n");
    EXPECT_EQ(result.err, "");
  }
  EXPECT_FALSE(dir.has("event-emitted"));
  // Names that are no command's, and lists that no row matches, change nothing.
  dir.write("fault-", "status 9\n");
  dir.write("fault-refused", "status 9\n");
  for (const Refusal& refusal : kRefusals) {
    const Result result = run(refusal.args, in(dir));
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.err, "stub-vop: unexpected args " + refusal.diagnostic + "\n");
  }
}

// The names are the file system's to compare: on one that tells letters' cases apart (Linux's
// own), a marker or a fault file in other letters is another file and changes nothing.
TEST(Fault, NamesInOtherLettersAreOtherFilesWhereTheFileSystemTellsCasesApart) {
  TempDir dir;
  dir.write("Emit-Event", "");
  dir.write("FAULT-SEED", "stdout upper\nstatus 7\n");
  if (dir.has("fault-seed")) GTEST_SKIP() << "this file system ignores the case of names";
  const Result seeded = run(kSeed, in(dir));
  EXPECT_EQ(seeded.status, 0);
  EXPECT_EQ(seeded.out, kSeeded);
  EXPECT_EQ(run(kPoll, in(dir)).out, "");
  EXPECT_FALSE(dir.has("event-emitted"));
}

TEST(Fault, OnlyWithAnExplicitDirectory) {
  TempDir dir;
  dir.write("fault-seed", "status 9\n");
  for (const std::optional<std::string>& value : {std::optional<std::string>{}, {""}}) {
    Options options;
    options.cwd = dir.path().string();
    options.env["STUB_VOP_DIR"] = value;
    const Result result = run(kSeed, options);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "SEEDED:stub\n");
  }
  Options options;
  options.env["STUB_VOP_DIR"] = (dir / "missing").string();
  EXPECT_EQ(run(kSeed, options).out, "SEEDED:stub\n");
}

TEST(Fault, LookingCostsOneFailedCallAndNoneWhenOff) {
  if (emulated() || !strace_works()) GTEST_SKIP() << "strace is missing or may not trace here";
  TempDir dir, trace;
  const std::string log = (trace / "log").string();
  struct Case {
    std::optional<std::string> directory;
    std::size_t calls;
  };
  for (const Case& c : {Case{dir.path().string(), 1}, Case{std::nullopt, 0}}) {
    Options options;
    options.cwd = dir.path().string();
    options.env["STUB_VOP_DIR"] = c.directory;
    options.wrapper = {"strace", "-qq", "-o", log, "-e", "signal=none"};
    ASSERT_EQ(run(kSeed, options).out, "SEEDED:stub\n");
    std::vector<std::string> calls;
    for (const std::string& line : lines_of(trace.read("log"))) {
      if (line.find("fault-") != std::string::npos) calls.push_back(line);
    }
    ASSERT_EQ(calls.size(), c.calls) << trace.read("log");
    if (c.calls == 1) {
      EXPECT_NE(calls[0].find("= -1 ENOENT"), std::string::npos) << calls[0];
    }
  }
}

TEST(Fault, WrongFileIsRefusedWithItsNameAndLine) {
  for (const WrongFaultFile& c : kWrongFaultFiles) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    dir.write("calls.jsonl", "");
    dir.write("fault-seed", c.file);
    const Result result = run(kSeed, in(dir));
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, c.diagnostic((dir / "fault-seed").string()));
    // Refused, as a list that no command matches is: a reader tells it without the table.
    EXPECT_EQ(dir.read("calls.jsonl"),
              R"({"args":["api","--adapter","mobile","seed"],"refused":true})"
              "\n");
  }
}

// A regular file that the run may not read is the test's mistake too, with the reason, rather
// than a file that is not there: its test would otherwise pass for the wrong reason.
TEST(Fault, AFileThatCannotBeReadIsRefusedWithTheReason) {
  if (emulated()) GTEST_SKIP() << "the limits and the tracer would act on the emulator";
  TempDir dir;
  dir.write("calls.jsonl", "");
  dir.write("fault-seed", "status 0\n");
  const std::string path = (dir / "fault-seed").string();
  struct Case {
    std::string name;
    std::vector<std::string> wrapper;
    std::string reason;  // empty: the system's own words, whatever they are
  };
  std::vector<Case> cases = {
      {"no descriptor left", {"sh", "-c", "ulimit -n 3 && exec \"$@\"", "sh"}, ""}};
  std::string not_run;  // the cases that cannot run here, with the reasons
  TracedCall look, look_opened;
  if (strace_works()) {
    cases.push_back(
        {"no permission",
         {"strace", "-qq", "-o", "/dev/null", "-P", path, "-e", "inject=open,openat:error=EACCES"},
         "Permission denied"});
    // The looks at the file before its open and at the file opened, as this build's C library
    // makes them: only "no such file" is no file. A directory on the way that may not be
    // searched (a link into one) hides the file, and so does an I/O error.
    TempDir trace;
    Options traced = in(dir);
    traced.wrapper = {"strace", "-qq", "-o", (trace / "log").string()};
    ASSERT_EQ(run(kSeed, traced).status, 0);
    dir.write("calls.jsonl", "");  // the traced run's line is no refused run's
    const std::vector<TracedCall> calls = traced_calls(trace.read("log"));
    bool opened = false;
    for (const TracedCall& call : calls) {
      if (call.name.find("open") != std::string::npos &&
          call.line.find(path) != std::string::npos) {
        opened = true;
      } else if (call.name.find("stat") != std::string::npos &&
                 (opened || call.line.find(path) != std::string::npos)) {
        (opened ? look_opened : look) = call;
        if (opened) break;
      }
    }
    ASSERT_FALSE(look.name.empty() || look_opened.name.empty()) << trace.read("log");
    for (const auto& [at, error, reason] :
         {std::tuple{&look, "EACCES", "Permission denied"}, std::tuple{&look, "EIO", ""},
          std::tuple{&look_opened, "EIO", ""}}) {
      cases.push_back(
          {at->line.substr(0, 40) + " fails with " + error,
           {"strace", "-qq", "-o", "/dev/null", "-e", at->injection(std::string("error=") + error)},
           reason});
    }
  } else {
    not_run += "\nno permission: strace is missing or may not trace here";
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Options options = in(dir);
    options.wrapper = c.wrapper;
    const Result result = run(kSeed, options);
    if (result.err.find("error while loading shared libraries") != std::string::npos) {
      // A dynamically linked build (the sanitizer's) cannot even start without descriptors.
      not_run += "\n" + c.name + ": this build cannot start so";
      continue;
    }
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.out, "");
    const std::string start = "stub-vop: " + path + ": cannot be read: ";
    EXPECT_EQ(result.err.substr(0, start.size()), start) << result.err;
    if (!c.reason.empty()) {
      EXPECT_EQ(result.err, start + c.reason + "\n");
    }
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1);
  }
  // The refused run is logged without the file's name (where it could open the log).
  EXPECT_EQ(dir.read("calls.jsonl").find("fault"), std::string::npos);
  if (strace_works()) {
    // An interrupted look is made again, and the file answers.
    Options options = in(dir);
    options.wrapper = {"strace", "-qq", "-o", "/dev/null", "-e", look.injection("error=EINTR")};
    const Result result = run(kSeed, options);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "") << "the file was taken for none";
  }
  if (!not_run.empty()) GTEST_SKIP() << "not every case could run here:" << not_run;
}

TEST(Fault, WhatIsNotARegularFileIsIgnored) {
  struct Case {
    std::string name;
    void (*prepare)(const TempDir&);
    bool faulted;
  };
  const Case cases[] = {
      {"directory", [](const TempDir& d) { fs::create_directory(d / "fault-seed"); }, false},
      {"dangling link",
       [](const TempDir& d) { fs::create_symlink(d / "missing", d / "fault-seed"); }, false},
      // Links that can lead to nothing at all.
      {"loop of links",
       [](const TempDir& d) {
         fs::create_symlink(d / "other", d / "fault-seed");
         fs::create_symlink(d / "fault-seed", d / "other");
       },
       false},
      {"link through a file",
       [](const TempDir& d) {
         d.write("file", "");
         fs::create_symlink(d / "file" / "fault", d / "fault-seed");
       },
       false},
      // A device would read as endless zeros: a file far too large.
      {"link to a device",
       [](const TempDir& d) { fs::create_symlink("/dev/zero", d / "fault-seed"); }, false},
      {"link to a regular file",
       [](const TempDir& d) {
         d.write("target", "stdout linked\nstatus 4\n");
         fs::create_symlink(d / "target", d / "fault-seed");
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    c.prepare(dir);
    const Result result = run(kSeed, in(dir));
    EXPECT_EQ(result.status, c.faulted ? 4 : 0);
    EXPECT_EQ(result.out, c.faulted ? "linked\n" : "SEEDED:stub\n");
    if (c.faulted) {
      EXPECT_EQ(dir.read("target"), "stdout linked\nstatus 4\n");
    }
  }
}

TEST(Fault, FifoIsNeitherOpenedNorWaitedOn) {
  TempDir dir;
  const fs::path fifo = dir / "fault-seed";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // A writer waiting for a reader: opening the fifo to read it would let this open return.
  std::atomic<bool> writer_opened = false;
  std::thread writer([&] {
    const int fd = open(fifo.c_str(), O_WRONLY);
    writer_opened = true;
    if (fd >= 0) close(fd);
  });
  const Result result = run(kSeed, in(dir), 10s);
  EXPECT_EQ(result.out, "SEEDED:stub\n");
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(writer_opened);
  // Let the writer go.
  const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  writer.join();
  close(reader);
}

TEST(Fault, OnceFaultsExactlyOneOfManyConcurrentRuns) {
  TempDir dir;
  dir.write("calls.jsonl", "");
  dir.write("fault-seed", "once\nstdout taken\nstatus 3\n");
  std::vector<std::unique_ptr<Child>> runs;
  for (int i = 0; i < 100; ++i) runs.push_back(std::make_unique<Child>(kSeed, in(dir)));
  int faulted = 0;
  for (auto& child : runs) {
    const auto result = child->wait(30s);
    ASSERT_TRUE(result);
    if (result->status == 3) {
      ++faulted;
      EXPECT_EQ(result->out, "taken\n");
    } else {
      EXPECT_EQ(result->status, 0);
      EXPECT_EQ(result->out, "SEEDED:stub\n");
    }
  }
  EXPECT_EQ(faulted, 1);
  // The log agrees.
  const std::vector<std::string> lines = lines_of(dir.read("calls.jsonl"));
  EXPECT_EQ(lines.size(), 100u);
  EXPECT_EQ(
      std::count(lines.begin(), lines.end(),
                 R"({"args":["api","--adapter","mobile","seed"],"fault":"fault-seed","answer":1})"),
      1);
  // The file stays where the test put it; beside it, only the count of its answers, in the
  // program's own directory.
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{".stub-vop", "calls.jsonl", "fault-seed"}));
  // Once taken, the command answers as usual.
  EXPECT_EQ(run(kSeed, in(dir)).out, "SEEDED:stub\n");
}

// A delay waits at its place: the lines above it are out before it, the ones below after it.
TEST(Fault, DelayWaitsAtItsPlace) {
  TempDir dir;
  dir.write("fault-seed", "stderr early\nstdout early\ndelay 400\nstdout late\nstatus 0\n");
  const auto start = std::chrono::steady_clock::now();
  Child child(kSeed, in(dir));
  EXPECT_EQ(child.read_line(10s), "early\n");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 390ms) << "the first line waited";
  EXPECT_EQ(child.read_line(20s), "late\n");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 400ms);
  const auto result = child.wait(20s);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 0);
  EXPECT_EQ(result->err, "early\n");
}

// The processor time a process has used, in clock ticks.
long cpu_ticks(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  long ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i >= 14) ticks += std::stol(field);
  }
  return ticks;
}

TEST(Fault, HangWritesItsLinesThenStaysIdleUntilKilled) {
  TempDir dir;
  dir.write("fault-list", "stdout partial\nhang\nstatus 0\n");
  Child child({"endpoint", "list", "--json", "--show-all"}, in(dir));
  EXPECT_EQ(child.read_line(5s), "partial\n");
  child.close_stdin();
  EXPECT_FALSE(child.wait(1s));
  // The processor time shows where the system lists it (Linux's /proc).
  if (!emulated() && fs::exists("/proc/self/stat")) {
    EXPECT_LE(cpu_ticks(child.pid()), 5);
  }
  child.send_signal(SIGKILL);
  const auto result = child.wait(5s);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->signal, SIGKILL);
}

TEST(Fault, FaultedPollLeavesTheArmingInPlace) {
  TempDir dir;
  dir.write("emit-event", "");
  dir.write("fault-poll", "stderr poll failed\n");
  const Result faulted = run(kPoll, in(dir));
  EXPECT_EQ(faulted.status, 1);
  EXPECT_EQ(faulted.out, "");
  EXPECT_FALSE(dir.has("event-emitted"));
  fs::remove(dir / "fault-poll");
  EXPECT_EQ(run(kPoll, in(dir)).out, kEvent);
}

TEST(Fault, FaultedSendStillReadsItsInputToTheEnd) {
  TempDir dir;
  dir.write("calls.jsonl", "");
  dir.write("fault-send", "stderr refused\nstatus 5\n");
  Child child({"send", "hi"}, in(dir));
  // More than any pipe holds: a run that stopped reading would leave this write blocked.
  const std::string input(8 << 20, 'i');
  child.write_stdin(input);
  // Nothing comes before the input has ended.
  EXPECT_EQ(child.read_line(200ms), "");
  child.close_stdin();
  const auto result = child.wait(20s);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 5);
  EXPECT_EQ(result->out, "");
  EXPECT_EQ(result->err, "refused\n");
  EXPECT_EQ(dir.read("calls.jsonl"),
            R"({"args":["send","hi"],"fault":"fault-send","answer":1,"stdin":")" +
                std::string(16 * 1024, 'i') +
                R"(","stdin_bytes":8388608,"stdin_truncated":true})"
                "\n");
}

TEST(Fault, FailedWriteOfAFaultLineIsReported) {
  TempDir dir;
  dir.write("fault-seed", "stdout lost\nstatus 0\n");
  Options options = in(dir);
  options.output = Options::Output::broken_pipe;
  const Result result = run(kSeed, options);
  EXPECT_EQ(result.status, 101);
  EXPECT_NE(result.err.find("failed printing to stdout: "), std::string::npos) << result.err;
}

// What a run wrote on standard error, without the line a user-mode emulator adds when the
// program it runs ends by a signal ("qemu: uncaught target signal 11 ...").
std::string without_emulator_notes(const std::string& err) {
  if (!emulated()) return err;
  std::string kept;
  for (const std::string& line : lines_of(err)) {
    if (line.rfind("qemu: ", 0) != 0) kept += line + "\n";
  }
  return kept;
}

// Answers in turn: each run takes the next answer, and the last one for ever after.
TEST(Fault, AnswersInTurn) {
  for (const AnswersInTurn& c : kAnswersInTurn) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    dir.write("calls.jsonl", "");
    dir.write("fault-seed", c.file);
    for (std::size_t i = 0; i < c.runs.size(); ++i) {
      SCOPED_TRACE(i + 1);
      const Answered& expected = c.runs[i];
      const Result result = run(kSeed, in(dir));
      EXPECT_EQ(result.signal, expected.signal);
      EXPECT_FALSE(result.core_dumped);
      if (expected.signal == 0) {
        EXPECT_EQ(result.status, expected.status);
      }
      EXPECT_EQ(result.out, expected.out);
      EXPECT_EQ(without_emulator_notes(result.err), expected.err);
    }
  }
}

// Every signal a run may end by, and no core file for any: not even where the limit allows one.
TEST(Fault, ASignalEndsTheRunAsIfKilled) {
  const std::pair<std::string, int> signals[] = {
      {"HUP", SIGHUP},   {"INT", SIGINT},   {"QUIT", SIGQUIT}, {"ILL", SIGILL},   {"ABRT", SIGABRT},
      {"BUS", SIGBUS},   {"FPE", SIGFPE},   {"KILL", SIGKILL}, {"USR1", SIGUSR1}, {"SEGV", SIGSEGV},
      {"USR2", SIGUSR2}, {"PIPE", SIGPIPE}, {"ALRM", SIGALRM}, {"TERM", SIGTERM}};
  TempDir dir;
  Options options = in(dir);
  options.cwd = dir.path().string();
  options.wrapper = {"sh", "-c", "ulimit -c unlimited 2>/dev/null; exec \"$@\"", "sh"};
  for (const auto& [name, number] : signals) {
    SCOPED_TRACE(name);
    dir.write("fault-seed", "stdout " + name + "\nsignal " + name + "\n");
    const Result result = run(kSeed, options);
    EXPECT_EQ(result.signal, number);
    EXPECT_FALSE(result.core_dumped);
    EXPECT_EQ(result.out, name + "\n");
  }
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{".stub-vop", "fault-seed"}))
      << "a core file was left";
}

// `reply`: after the answer's lines, the command does what it does without a fault.
TEST(Fault, ReplyDoesWhatTheCommandDoes) {
  struct Case {
    std::vector<std::string> args;
    std::string command;
    std::string out;
  };
  const Case cases[] = {
      {{"api", "--adapter", "mobile", "bind", "v"}, "bind", "BOUND:v token=mock-gw-secret\n"},
      {kSeed, "seed", kSeeded},
      {{"endpoint", "list", "--json", "--show-all"}, "list", kEndpointList},
      {{"send", "hi"}, "send", "QUEUED:hi\n"},
      {{"endpoint", "digest", "7", "--json"}, "digest", kTurns},
      {{"endpoint", "digest", "7", "--json", "--after", "5"}, "after", after_reply("5")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    TempDir dir;
    dir.write("fault-" + c.command, "stdout first\nreply\nstatus 6\n");
    Options options = in(dir);
    options.input_data = "input";
    const Result result = run(c.args, options);
    EXPECT_EQ(result.status, 6);
    EXPECT_EQ(result.out, "first\n" + c.out);
  }
  // The poll's handshake: the record, then the event line.
  TempDir dir;
  dir.write("emit-event", "");
  dir.write("fault-poll", "delay 10\nreply\n");
  EXPECT_EQ(run(kPoll, in(dir)).out, kEvent);
  EXPECT_EQ(dir.read("event-emitted"), "1");
  EXPECT_EQ(run(kPoll, in(dir)).out, "");
  // listen's ready line and idling, and the follow stream, never end by themselves.
  dir.write("fault-listen", "stderr slow start\nreply\n");
  Child listen({"api", "--adapter", "mobile", "listen"}, in(dir));
  EXPECT_EQ(listen.read_line(10s), "READY:stub\n");
  EXPECT_FALSE(listen.wait(300ms));
  dir.write("fault-follow", "stdout {}\nreply\nsignal TERM\n");
  Child follow({"endpoint", "digest", "7", "--follow", "--json"}, in(dir));
  EXPECT_EQ(follow.read_line(10s), "{}\n");
  EXPECT_EQ(follow.read_stdout(kRecord1.size() + kRecord2.size() + 1, 10s),
            kRecord1 + kRecord2 + "\n");
}

// `when`: one id fails while another answers, and only the runs it holds for take answers.
TEST(Fault, WhenFaultsOneIdOnly) {
  TempDir dir;
  dir.write("calls.jsonl", "");
  dir.write("fault-digest", "when 3 7\nstatus 1\nthen\nstatus 2\n");
  const std::vector<std::string> seven = {"endpoint", "digest", "7", "--json"};
  const std::vector<std::string> eight = {"endpoint", "digest", "8", "--json"};
  EXPECT_EQ(run(eight, in(dir)).out, kTurns);
  EXPECT_EQ(run(seven, in(dir)).status, 1);
  EXPECT_EQ(run(eight, in(dir)).status, 0);
  EXPECT_EQ(run(seven, in(dir)).status, 2);
  EXPECT_EQ(run(seven, in(dir)).status, 2);
  EXPECT_EQ(dir.read("calls.jsonl"),
            R"({"args":["endpoint","digest","8","--json"]})"
            "\n"
            R"({"args":["endpoint","digest","7","--json"],"fault":"fault-digest","answer":1})"
            "\n"
            R"({"args":["endpoint","digest","8","--json"]})"
            "\n"
            R"({"args":["endpoint","digest","7","--json"],"fault":"fault-digest","answer":2})"
            "\n"
            R"({"args":["endpoint","digest","7","--json"],"fault":"fault-digest","answer":2})"
            "\n");
}

// Each answer is used by exactly one run, however many start at once.
TEST(Fault, EachAnswerIsUsedByExactlyOneOfManyConcurrentRuns) {
  TempDir dir;
  dir.write("calls.jsonl", "");
  constexpr int kAnswers = 100;
  constexpr int kRuns = 200;
  dir.write("fault-seed", numbered_answers(kAnswers));
  std::vector<std::unique_ptr<Child>> runs;
  for (int i = 0; i < kRuns; ++i) runs.push_back(std::make_unique<Child>(kSeed, in(dir)));
  std::map<int, int> printed;
  for (auto& child : runs) {
    const auto result = child->wait(60s);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 3);
    ++printed[std::atoi(result->out.c_str())];
  }
  std::map<int, int> logged;
  for (const std::string& line : lines_of(dir.read("calls.jsonl"))) {
    const std::string member = "\"answer\":";
    const auto at = line.find(member);
    ASSERT_NE(at, std::string::npos) << line;
    ++logged[std::atoi(line.c_str() + at + member.size())];
  }
  for (int i = 1; i < kAnswers; ++i) {
    EXPECT_EQ(logged[i], 1) << "answer " << i;
    EXPECT_EQ(printed[i], 1) << "answer " << i;
  }
  EXPECT_EQ(logged[kAnswers], kRuns - kAnswers + 1);
  EXPECT_EQ(printed[kAnswers], kRuns - kAnswers + 1);
}

// Two runs that meet at the count: the first two runs of a directory make `.stub-vop/` at once,
// or two runs take their turns at once. strace holds a step of each run up for a second (the
// mkdir of the count's directory, or the write of the count's byte), so that two runs let go
// together always meet there: both look for the directory before either has made it, or both
// come to the count before either has raised it. Each takes an answer of its own all the same.
TEST(Fault, TwoRunsThatMeetAtTheCountTakeAnAnswerEach) {
  if (emulated() || !strace_works()) GTEST_SKIP() << "strace is missing or may not trace here";
  if (!StartBarrier::available()) GTEST_SKIP() << "flock(1) is missing (Debian: util-linux)";
  struct Case {
    std::string name;
    std::string injection;
  };
  const Case cases[] = {
      {"both make the directory", "inject=mkdir:delay_enter=1000000"},
      {"both come to the count", "inject=write:delay_enter=1000000:when=1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir, trace;
    dir.write("fault-seed", numbered_answers(3));
    StartBarrier barrier;
    std::vector<std::unique_ptr<Child>> runs;
    for (const char* log : {"first", "second"}) {
      Options options = in(dir);
      options.wrapper = barrier.wrapper();
      options.wrapper.insert(options.wrapper.end(), {"strace", "-qq", "-o", (trace / log).string(),
                                                     "-e", "trace=mkdir,write", "-e", c.injection});
      runs.push_back(std::make_unique<Child>(kSeed, options));
    }
    barrier.release(runs.size());
    std::vector<std::string> answers;
    for (const auto& child : runs) {
      const auto result = child->wait(20s);
      ASSERT_TRUE(result);
      EXPECT_EQ(result->status, 3) << result->err;
      answers.push_back(result->out);
    }
    std::sort(answers.begin(), answers.end());
    EXPECT_EQ(answers, (std::vector<std::string>{"1\n", "2\n"}));
    if (c.injection.rfind("inject=mkdir", 0) == 0) {
      // They met: both made the directory, and one found it made.
      const std::string logs = trace.read("first") + trace.read("second");
      std::size_t made = 0, found = 0;
      for (const std::string& line : lines_of(logs)) {
        made += line.rfind("mkdir(", 0) == 0;
        found += line.find("EEXIST") != std::string::npos;
      }
      EXPECT_EQ(made, 2u) << logs;
      EXPECT_EQ(found, 1u) << logs;
    }
  }
}

// The count starts afresh for a file written again or put back, and lives apart from the
// test's own files.
TEST(Fault, AFileWrittenAgainStartsAfresh) {
  TempDir dir;
  const std::string file = "status 1\nthen\nstatus 2\n";
  dir.write("fault-seed", file);
  EXPECT_EQ(run(kSeed, in(dir)).status, 1);
  EXPECT_EQ(run(kSeed, in(dir)).status, 2);
  dir.write("fault-seed", file);
  EXPECT_EQ(run(kSeed, in(dir)).status, 1);
  fs::remove(dir / "fault-seed");
  EXPECT_EQ(run(kSeed, in(dir)).status, 0);
  dir.write("fault-seed", file);
  EXPECT_EQ(run(kSeed, in(dir)).status, 1);
  EXPECT_EQ(run(kSeed, in(dir)).status, 2);
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{".stub-vop", "fault-seed"}));
}

// Other content written over the file at the same size, with the time of writing as it was (a
// file system whose clock is too coarse to tell the two writes apart): the content makes it
// another file, whose count starts afresh.
TEST(Fault, OtherContentOfTheSameSizeAndTimeStartsAfresh) {
  TempDir dir;
  dir.write("fault-seed", "status 1\nthen\nstatus 2\n");
  EXPECT_EQ(run(kSeed, in(dir)).status, 1);
  struct stat before, after;
  ASSERT_EQ(stat((dir / "fault-seed").c_str(), &before), 0);
  dir.write("fault-seed", "status 3\nthen\nstatus 4\n");
  const timespec times[2] = {{0, UTIME_OMIT}, before.st_mtim};
  ASSERT_EQ(utimensat(AT_FDCWD, (dir / "fault-seed").c_str(), times, 0), 0);
  // The same file, its size and its time of writing: all that the system tells of it.
  ASSERT_EQ(stat((dir / "fault-seed").c_str(), &after), 0);
  ASSERT_EQ(after.st_ino, before.st_ino);
  ASSERT_EQ(after.st_size, before.st_size);
  ASSERT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  ASSERT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(run(kSeed, in(dir)).status, 3);
  EXPECT_EQ(run(kSeed, in(dir)).status, 4);
}

// The one count of the state directory, once a run has made it.
fs::path count_file_of(const TempDir& dir) {
  const std::vector<fs::path> found = count_files_of(dir);
  return found.size() == 1 ? found[0] : fs::path();
}

// Without the count no run could tell its answer. Whatever is where the count belongs and is
// not a directory or a count this program made is refused, with a line that names it; what it
// is stays as it was.
TEST(Fault, ACountInAnyOtherStateIsRefusedAndNamed) {
  for (const CountState& c : kCountStates) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    dir.write("calls.jsonl", "");
    dir.write("fault-seed", "status 1\nthen\nstatus 2\n");
    ASSERT_EQ(run(kSeed, in(dir)).status, 1);
    const fs::path count = count_file_of(dir);
    ASSERT_FALSE(count.empty());
    c.prepare(dir, count);
    const auto before = fs::symlink_status(c.in_directory ? dir / ".stub-vop" : count).type();
    const Result result = run(kSeed, in(dir), 10s);
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.out, "");
    const std::string named = c.in_directory ? (dir / ".stub-vop").string() : count.string();
    EXPECT_EQ(result.err, "stub-vop: " + (dir / "fault-seed").string() +
                              ": cannot keep the count of its answers in " + named + ": " +
                              c.reason + "\n");
    EXPECT_EQ(fs::symlink_status(c.in_directory ? dir / ".stub-vop" : count).type(), before);
    EXPECT_EQ(lines_of(dir.read("calls.jsonl")).back(),
              R"({"args":["api","--adapter","mobile","seed"],"refused":true})");
    if (dir.has("target")) {
      EXPECT_EQ(dir.read("target"), "");
    }
    if (dir.has("elsewhere")) {
      EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));
    }
  }
}

// A step of the count that fails is refused with the step and the system's reason, and the
// turn stays untaken: the next run gets the answer this one did not.
TEST(Fault, AFailedStepOfTheCountIsRefusedAndTakesNoTurn) {
  if (emulated() || !strace_works()) GTEST_SKIP() << "strace is missing or may not trace here";
  struct Case {
    std::string name;
    std::string injection;
    std::string where;  // ".stub-vop" or the count's directory entry
    std::string reason;
  };
  const Case cases[] = {
      {"the directory cannot be made", "inject=mkdir,mkdirat:error=EACCES", "dir",
       "mkdir: Permission denied"},
      // The first write of the run is the count's byte.
      {"the disk is full", "inject=write:error=ENOSPC:when=1", "count",
       "write: No space left on device"},
      {"the write takes nothing", "inject=write:retval=0:when=1", "count",
       "write: No space left on device"},
      // As on a network file system without its lock service: two runs could take one turn.
      {"the count cannot be locked", "inject=flock:error=ENOLCK:when=1", "count",
       "flock: No locks available"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    dir.write("calls.jsonl", "");
    dir.write("fault-seed", "status 1\nthen\nstatus 2\n");
    Options options = in(dir);
    options.wrapper = {"strace", "-qq", "-o", "/dev/null", "-e", c.injection};
    const Result result = run(kSeed, options);
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.out, "");
    const std::string start = "stub-vop: " + (dir / "fault-seed").string() +
                              ": cannot keep the count of its answers in " +
                              (dir / ".stub-vop").string();
    EXPECT_EQ(result.err.substr(0, start.size()), start) << result.err;
    EXPECT_EQ(result.err.substr(result.err.size() - c.reason.size() - 1), c.reason + "\n")
        << result.err;
    EXPECT_EQ(dir.read("calls.jsonl"),
              R"({"args":["api","--adapter","mobile","seed"],"refused":true})"
              "\n");
    EXPECT_EQ(run(kSeed, in(dir)).status, 1) << "the refused run took a turn";
    EXPECT_EQ(run(kSeed, in(dir)).status, 2);
  }
  // A file of one answer for every run needs no count at all.
  TempDir dir;
  dir.write("fault-seed", "status 4\n");
  Options options = in(dir);
  options.wrapper = {"strace", "-qq", "-o", "/dev/null", "-e", "inject=mkdir,mkdirat:error=EACCES"};
  EXPECT_EQ(run(kSeed, options).status, 4);
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"fault-seed"});
}

// The count holds one byte per answer used, never more, however many runs come after.
TEST(Fault, TheCountNeverGrowsPastTheAnswers) {
  struct Case {
    std::string file;
    std::uint64_t answers;
  };
  for (const Case& c : {Case{"status 1\nthen\nstatus 2\n", 2}, Case{"once\nstatus 1\n", 1},
                        Case{"times 3\nstatus 1\nthen\nonce\nstatus 2\n", 4}}) {
    SCOPED_TRACE(c.file);
    TempDir dir;
    dir.write("fault-seed", c.file);
    for (int i = 0; i < 6; ++i) (void)run(kSeed, in(dir));
    EXPECT_EQ(fs::file_size(count_file_of(dir)), c.answers);
  }
}

// Only what the test writes starts the answers afresh: its content, the file itself, its size
// and the time it was written. Whatever else changes about it leaves the count going on.
TEST(Fault, OnlyWritingTheFileStartsItAfresh) {
  struct Case {
    std::string name;
    void (*change)(const TempDir& dir);
  };
  const Case cases[] = {
      {"the same mode again",
       [](const TempDir& d) {
         fs::permissions(d / "fault-seed", fs::status(d / "fault-seed").permissions());
       }},
      {"another mode",
       [](const TempDir& d) {
         fs::permissions(d / "fault-seed", fs::perms::owner_exec, fs::perm_options::add);
       }},
      {"the same owner again",
       [](const TempDir& d) {
         ASSERT_EQ(chown((d / "fault-seed").c_str(), getuid(), getgid()), 0);
       }},
      {"a time of access",
       [](const TempDir& d) {
         const timespec times[2] = {{1, 0}, {0, UTIME_OMIT}};
         ASSERT_EQ(utimensat(AT_FDCWD, (d / "fault-seed").c_str(), times, 0), 0);
       }},
      {"a second name",
       [](const TempDir& d) { fs::create_hard_link(d / "fault-seed", d / "copy"); }},
      {"a read", [](const TempDir& d) { (void)d.read("fault-seed"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    dir.write("fault-seed", numbered_answers(3));
    EXPECT_EQ(run(kSeed, in(dir)).out, "1\n");
    c.change(dir);
    EXPECT_EQ(run(kSeed, in(dir)).out, "2\n");
    EXPECT_EQ(run(kSeed, in(dir)).out, "3\n");
  }
}

// The lines of runs that read the first version of a file name no version; a run of one that
// replaced it names the version its answers are counted under, as long as that one is in place.
TEST(Fault, TheLogNamesTheVersionOfAReplacingFile) {
  TempDir dir;
  dir.write("calls.jsonl", "");
  dir.write("fault-seed", "status 3\nthen\nstatus 4\n");
  EXPECT_EQ(run(kSeed, in(dir)).status, 3);
  EXPECT_EQ(run(kSeed, in(dir)).status, 4);
  const std::vector<fs::path> first_counts = count_files_of(dir);
  ASSERT_EQ(first_counts.size(), 1u);
  dir.write("fault-seed.new", "status 5\nthen\nstatus 6\n");
  fs::rename(dir / "fault-seed.new", dir / "fault-seed");
  EXPECT_EQ(run(kSeed, in(dir)).status, 5);
  EXPECT_EQ(run(kSeed, in(dir)).status, 6);
  std::string version;
  for (const fs::path& count : count_files_of(dir)) {
    if (count != first_counts[0]) version = count.filename().string().substr(11);
  }
  ASSERT_EQ(version.size(), 16u);
  const std::string seed = R"({"args":["api","--adapter","mobile","seed"],"fault":"fault-seed",)";
  const std::string named = R"(,"fault_version":")" + version + "\"}";
  EXPECT_EQ(
      lines_of(dir.read("calls.jsonl")),
      (std::vector<std::string>{seed + R"("answer":1})", seed + R"("answer":2})",
                                seed + R"("answer":1)" + named, seed + R"("answer":2)" + named}));
  // A file of one answer, and a case of several, are named the same way.
  dir.write("calls.jsonl", "");
  dir.write("fault-seed.new", "when 1 x\nstatus 7\ncase\nstatus 8\n");
  fs::rename(dir / "fault-seed.new", dir / "fault-seed");
  EXPECT_EQ(run(kSeed, in(dir)).status, 8);
  const std::string line = dir.read("calls.jsonl");
  EXPECT_EQ(line.substr(0, line.size() - 19), seed + R"("answer":1,"case":2,"fault_version":")");
  EXPECT_NE(line.substr(line.size() - 19, 16), version);
}

// The run that has a `once` file's last answer never removes it, so a file that the test
// renames into place meanwhile is never lost, however the two meet. Every remove of the run is
// held up while the test puts its next file in place.
TEST(Fault, AOnceFileIsNeverRemoved) {
  if (emulated() || !strace_works()) GTEST_SKIP() << "strace is missing or may not trace here";
  TempDir dir, trace;
  dir.write("fault-seed", "once\nstdout first\nstatus 3\n");
  Options options = in(dir);
  const std::string log = (trace / "log").string();
  options.wrapper = {
      "strace", "-qq",
      "-o",     log,
      "-e",     "trace=%file",
      "-e",     "inject=unlink,unlinkat,rename,renameat,renameat2:delay_enter=300000"};
  Child once(kSeed, options);
  EXPECT_EQ(once.read_line(10s), "first\n");
  dir.write("fault-seed.new", "stdout second\nstatus 4\n");
  fs::rename(dir / "fault-seed.new", dir / "fault-seed");
  const auto ended = once.wait(20s);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->status, 3);
  ASSERT_TRUE(dir.has("fault-seed"));
  EXPECT_EQ(dir.read("fault-seed"), "stdout second\nstatus 4\n");
  // Where the system has no unnamed files, the copy that the run keeps of the version it read
  // is made under a temporary name in the state directory, which the run then takes away:
  // that is the one removal there may be, never one of the test's files.
  const std::string temporaries = (dir / ".stub-vop" / "fault-seed.").string();
  for (const std::string& line : lines_of(trace.read("log"))) {
    const bool kept_copy = !STUB_VOP_LINUX_EXTRAS &&
                           line.rfind("unlink(\"" + temporaries, 0) == 0 &&
                           line.find(".tmp\")") != std::string::npos;
    EXPECT_FALSE((line.rfind("unlink", 0) == 0 || line.rfind("rename", 0) == 0) && !kept_copy)
        << line;
  }
  const Result next = run(kSeed, in(dir));
  EXPECT_EQ(next.status, 4);
  EXPECT_EQ(next.out, "second\n");
  // The once file itself, left in place, answers no more.
  dir.write("fault-seed.new", "once\nstdout third\nstatus 5\n");
  fs::rename(dir / "fault-seed.new", dir / "fault-seed");
  EXPECT_EQ(run(kSeed, in(dir)).status, 5);
  EXPECT_EQ(run(kSeed, in(dir)).out, kSeeded);
  EXPECT_TRUE(dir.has("fault-seed"));
}

// A signal that interrupts a read, a write or a wait for a lock only repeats it: a run with an
// interruption injected at any one of them answers, logs and counts as a run without.
TEST(Fault, AnInterruptedCallIsRepeated) {
  if (emulated() || !strace_works()) GTEST_SKIP() << "strace is missing or may not trace here";
  const std::vector<std::string> send = {"send", "hi"};
  const std::string file = "stdout a\nreply\nthen\nstatus 3\n";
  auto prepare = [&](const TempDir& dir) {
    dir.write("calls.jsonl", "");
    dir.write("fault-send", file);
  };
  Options base;
  base.input_data = "input";
  std::vector<TracedCall> every_call, calls;
  Result expected;
  std::string expected_log;
  {
    TempDir dir, trace;
    prepare(dir);
    Options options = base;
    options.env["STUB_VOP_DIR"] = dir.path().string();
    options.wrapper = {
        "strace", "-qq", "-y", "-o", (trace / "log").string(), "-e", "trace=read,write,flock,poll"};
    expected = run(send, options);
    ASSERT_EQ(expected.out, "a\nQUEUED:hi\n");
    expected_log = dir.read("calls.jsonl");
    // The program's own calls: on its standard streams and on the files of its directory, not
    // those of a loader or a sanitizer's runtime.
    every_call = traced_calls(trace.read("log"));
    for (const TracedCall& call : every_call) {
      const std::string on = call.line.substr(call.name.size() + 1, 2);
      if (on == "0<" || on == "1<" || on == "2<" ||
          call.line.find(dir.path().string()) != std::string::npos) {
        calls.push_back(call);
      }
    }
  }
  ASSERT_GE(calls.size(), 5u);
  auto count_of = [](const std::vector<TracedCall>& traced, const std::string& name) {
    return std::count_if(traced.begin(), traced.end(),
                         [&](const TracedCall& call) { return call.name == name; });
  };
  for (const TracedCall& call : calls) {
    SCOPED_TRACE(call.line);
    TempDir dir, trace;
    prepare(dir);
    Options options = base;
    options.env["STUB_VOP_DIR"] = dir.path().string();
    options.wrapper = {"strace", "-qq",
                       "-o",     (trace / "log").string(),
                       "-e",     "trace=" + call.name,
                       "-e",     call.injection("error=EINTR")};
    const Result result = run(send, options);
    // The interrupted call, and once more.
    EXPECT_EQ(count_of(traced_calls(trace.read("log")), call.name),
              count_of(every_call, call.name) + 1);
    EXPECT_EQ(result.status, expected.status);
    EXPECT_EQ(result.out, expected.out);
    EXPECT_EQ(result.err, expected.err);
    EXPECT_EQ(dir.read("calls.jsonl"), expected_log);
    EXPECT_EQ(run(send, in(dir)).status, 3);
  }
}

// A run killed at any system call leaves the count whole: the next run gets the first answer
// or the second, and nothing but the count is left beside the test's files. For a `once` file,
// the answer is had by the killed run or by the next one, never by both and never lost.
TEST(Fault, AKillAtAnySystemCallLeavesTheCountWhole) {
  if (emulated() || !strace_works()) GTEST_SKIP() << "strace is missing or may not trace here";
  struct Case {
    std::string name;
    std::string file;
  };
  const Case cases[] = {
      {"answers in turn", "stdout first\nstatus 1\nthen\nstdout second\nstatus 2\n"},
      {"once", "once\nstdout first\nstatus 1\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every call of one run, as strace counts them for an injection.
    std::vector<TracedCall> calls;
    {
      TempDir dir, trace;
      dir.write("fault-seed", c.file);
      Options options = in(dir);
      options.wrapper = {"strace", "-qq", "-o", (trace / "log").string()};
      ASSERT_EQ(run(kSeed, options).status, 1);
      for (const TracedCall& call : traced_calls(trace.read("log"))) {
        if (call.name != "exit_group" && call.name != "execve") calls.push_back(call);
      }
    }
    ASSERT_FALSE(calls.empty());
    for (const TracedCall& call : calls) {
      SCOPED_TRACE(call.line);
      TempDir dir;
      dir.write("fault-seed", c.file);
      Options killed = in(dir);
      killed.wrapper = {"strace", "-qq", "-o", "/dev/null", "-e", call.injection("signal=SIGKILL")};
      const Result first = run(kSeed, killed);
      const bool was_killed = first.signal == SIGKILL || first.status == 128 + SIGKILL;
      const bool had_first = !was_killed && first.status == 1;
      EXPECT_TRUE(was_killed || had_first) << first.status << " " << first.signal;
      const Result next = run(kSeed, in(dir));
      const std::vector<std::string> entries = dir.entries();
      for (const std::string& entry : entries) {
        EXPECT_TRUE(entry == "fault-seed" || entry == ".stub-vop") << entry;
      }
      if (c.name == "once") {
        // One of the two had the answer; after it, the file answers no more.
        const bool next_had_it = next.status == 1 && next.out == "first\n";
        EXPECT_TRUE(next_had_it || next.out == kSeeded) << next.out;
        if (had_first) {
          EXPECT_EQ(next.out, kSeeded);
        }
        EXPECT_EQ(run(kSeed, in(dir)).out, kSeeded);
      } else {
        EXPECT_TRUE(next.out == "first\n" || next.out == "second\n") << next.out;
        if (had_first) {
          EXPECT_EQ(next.out, "second\n");
        }
        EXPECT_EQ(run(kSeed, in(dir)).out, "second\n");
      }
    }
  }
}

}  // namespace
}  // namespace stub_vop::testing
