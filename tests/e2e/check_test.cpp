// The companion, stub-vop-check: a table of clients, right and wrong, each with the verdict the
// companion gives on the directory they leave; and a fault file checked as a run reads it.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/child.hpp"
#include "support/handshake_options.hpp"
#include "support/temp_dir.hpp"

namespace stub_vop::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Answered from fault-seed where the directory has that file; with none, the scenarios expect
// status 0.
const std::vector<std::string> kSeed = {"api", "--adapter", "mobile", "seed"};
// Goes on running after its READY line, so it serves as the run a client leaves behind.
const std::vector<std::string> kListen = {"api", "--adapter", "mobile", "listen"};

std::string check_path() {
  // The environment wins over the path compiled in, so other binaries can be tested without a
  // rebuild.
  if (const char* path = std::getenv("STUB_VOP_CHECK_BINARY")) return path;
  return STUB_VOP_CHECK_BINARY;
}

// The companion with these words.
Result check(const std::vector<std::string>& words) {
  // Starts from plain options, not from in(dir): the directory to judge reaches the companion
  // through its words.
  Options options;
  options.binary = check_path();
  // Built for the program's system: it runs under the program's emulator where there is one.
  options.emulator = emulator_prefix();
  return run(words, options, 60s);
}

// The kinds of the document's findings, sorted, each with "(allowed)" where it is.
std::vector<std::string> kinds_of(const std::string& document) {
  // A search of the text, not a parse: it relies on "kind" being the first member of a finding,
  // with "allowed" straight after it. So {"kind":"unused","allowed":true gives unused(allowed).
  const std::string kind = "{\"kind\":\"";
  std::vector<std::string> kinds;
  for (std::size_t at = document.find(kind); at != std::string::npos;
       at = document.find(kind, at + 1)) {
    const std::size_t start = at + kind.size();
    const std::size_t end = document.find('"', start);
    // Begins with the quote that closes the kind, because end points at that quote and not past
    // it.
    const std::string allowed_member = "\",\"allowed\":true";
    // compare clips the length to what is left of the document, so a kind close to its end
    // compares unequal instead of reading past it.
    const bool allowed = document.compare(end, allowed_member.size(), allowed_member) == 0;
    kinds.push_back(document.substr(start, end - start) + (allowed ? "(allowed)" : ""));
  }
  // Sorted so that a scenario need not know the order of the findings. Duplicates stay: two
  // damaged lines give log_damaged twice.
  std::sort(kinds.begin(), kinds.end());
  return kinds;
}

// The document's verdict, the last member of its kind.
std::string verdict_of(const std::string& document) {
  const std::string verdict = "\"verdict\":\"";
  const std::size_t at = document.rfind(verdict);
  // The empty string equals no verdict the tests expect, so a document without one fails the
  // comparison.
  if (at == std::string::npos) return "";
  const std::size_t start = at + verdict.size();
  return document.substr(start, document.find('"', start) - start);
}

// A file renamed into place, as the helpers write them.
void put(const TempDir& dir, const std::string& name, const std::string& content) {
  // The rename swaps the whole file in at once: a run that opens the name meets the old content or
  // the new, never half of it. It also puts another file behind the name even where the bytes are
  // equal, which the scenario of the replaced log depends on.
  dir.write(name + ".new", content);
  fs::rename(dir / (name + ".new"), dir / name);
}

Result vop(const TempDir& dir, const std::vector<std::string>& args,
           const std::string& input = "") {
  Options options = in(dir);
  options.input_data = input;
  return run(args, options);
}

// Shows the companion a fault file as a helper does when it writes one.
void show(const TempDir& dir, const std::string& name, std::vector<std::string> extra = {}) {
  std::vector<std::string> words = {"--fault", (dir / name).string()};
  words.insert(words.end(), extra.begin(), extra.end());
  // A fatal failure here returns from this function only; the client that called it goes on.
  ASSERT_EQ(check(words).status, 0);
}

// Waits for the directory to list a run file.
bool await_run_file(const TempDir& dir) {
  // Up to 2000 looks with 5 ms between them, so it gives up after about ten seconds.
  for (int i = 0; i < 2000; ++i) {
    // Before the first run has made the directory the iterator fails to open; with the error code
    // it is then simply at its end, and the next look tries again.
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(dir / ".stub-vop", ignored)) {
      if (entry.path().filename().string().rfind("run-", 0) == 0) return true;
    }
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

// What a scenario leaves running for the companion to find, ended after the verdict.
struct Left {
  // Owned outside the client, so that a run outlives the client's function and is still there when
  // the companion looks.
  std::vector<std::unique_ptr<Child>> children;
  // For words known only once the client has run, such as the pid of a child after --own.
  std::vector<std::string> options;  // for the companion, before the directory
  int held = -1;                     // a file the test holds locked, closed after the verdict
};

struct Scenario {
  // Not only a label: the test takes ", ended" in it to mean that the companion must have ended
  // the children. Its letters and digits also become the test's name, so they must differ from
  // those of the other scenarios.
  std::string name;
  std::function<void(const TempDir& dir, Left& left)> client;
  std::vector<std::string> options;
  // 0 or 1; the test derives the expected verdict from it, "clean" for 0 and "findings" otherwise.
  int status;
  std::vector<std::string> kinds;  // sorted
};

const Scenario kScenarios[] = {
    {"right: every answer of fail once, then succeed",
     [](const TempDir& d, Left&) {
       // Two answers for two runs: the first takes status 1, the second the plain reply with
       // status 0, and none is left over.
       put(d, "fault-seed", "status 1\nthen\nreply\n");
       EXPECT_EQ(vop(d, kSeed).status, 1);
       EXPECT_EQ(vop(d, kSeed).status, 0);
     },
     {},
     0,
     {}},
    {"wrong: the retry never made",
     [](const TempDir& d, Left&) {
       // The same two answers for a single run, so the one after "then" is left.
       put(d, "fault-seed", "status 1\nthen\nreply\n");
       EXPECT_EQ(vop(d, kSeed).status, 1);
     },
     {},
     1,
     {"unused"}},
    {"wrong: a case that no run reached",
     [](const TempDir& d, Left&) {
       // Words count from 1, so star-2 is word 3 and takes the first case. In star-10 two
       // characters follow the dash where the glob's ? stands for one, so that run matches neither
       // case and ends with 0, leaving the second case unused.
       put(d, "fault-digest", "when 3 star-2\nstatus 1\ncase\nwhen-glob 3 star-?\nstatus 4\n");
       EXPECT_EQ(vop(d, {"endpoint", "digest", "star-2", "--json"}).status, 1);
       EXPECT_EQ(vop(d, {"endpoint", "digest", "star-10", "--json"}).status, 0);
     },
     {},
     1,
     {"unused"}},
    {"right: ? before a character of two bytes",
     [](const TempDir& d, Left&) {
       // The fifth word is é and x, three bytes in UTF-8. It matches ?x only because ? takes a
       // whole character; taken as one byte, it would leave a byte before the x.
       put(d, "fault-bind", "when-glob 5 ?x\nstatus 3\n");
       EXPECT_EQ(vop(d, {"api", "--adapter", "mobile", "bind", "\u00e9x"}).status, 3);
     },
     {},
     0,
     {}},
    {"wrong: words 5 against more words",
     [](const TempDir& d, Left&) {
       // The run below has six words, and "words 5" asks for exactly five, not at least five, so
       // the fault does not apply.
       put(d, "fault-bind", "words 5\nstatus 3\n");
       EXPECT_EQ(vop(d, {"api", "--adapter", "mobile", "bind", "v", "more"}).status, 0);
     },
     {},
     1,
     {"unused"}},
    {"right: a fault replaced after its answers were used",
     [](const TempDir& d, Left&) {
       // Both turns of the first file are taken before the second replaces it, and the second's
       // one answer is taken after: three answers, three runs.
       put(d, "fault-seed", "times 2\nstatus 3\n");
       EXPECT_EQ(vop(d, kSeed).status, 3);
       EXPECT_EQ(vop(d, kSeed).status, 3);
       put(d, "fault-seed", "status 4\n");
       EXPECT_EQ(vop(d, kSeed).status, 4);
     },
     {},
     0,
     {}},
    {"wrong: a fault replaced before its answers were used",
     [](const TempDir& d, Left&) {
       // One of two turns is still open at the replacement. The finding is for the file that is
       // gone, as the new one's answer is used.
       put(d, "fault-seed", "times 2\nstatus 3\n");
       EXPECT_EQ(vop(d, kSeed).status, 3);
       put(d, "fault-seed", "status 4\n");
       EXPECT_EQ(vop(d, kSeed).status, 4);
     },
     {},
     1,
     {"unused"}},
    {"right: a fault replaced while a run reads the old one",
     [](const TempDir& d, Left&) {
       // The first run takes one of the two turns; the other is for the run that is still reading
       // when the file changes.
       put(d, "fault-send", "times 2\nstatus 3\n");
       EXPECT_EQ(vop(d, {"send", "a"}).status, 3);
       Options open_input = in(d);
       // Its input is left open, so the run stays at its read until close_stdin.
       Child reading({"send", "b"}, open_input);
       // The replacement must wait for this: put in place earlier, the new file could be the one
       // the run reads, and it would end with 4.
       ASSERT_TRUE(await_run_file(d));
       put(d, "fault-send", "status 4\n");
       reading.close_stdin();
       const auto ended = reading.wait(20s);
       // Checked before the result is dereferenced below.
       ASSERT_TRUE(ended);
       EXPECT_EQ(ended->status, 3);
       EXPECT_EQ(vop(d, {"send", "c"}).status, 4);
     },
     {},
     0,
     {}},
    {"wrong: a fault removed before any run",
     [](const TempDir& d, Left&) {
       put(d, "fault-seed", "status 3\n");
       // No run ever reads this file, so this look is how the companion knows of it after the
       // removal.
       show(d, "fault-seed");
       fs::remove(d / "fault-seed");
       EXPECT_EQ(vop(d, kSeed).status, 0);
     },
     {},
     1,
     {"unused"}},
    {"right: a fault that may go unused",
     [](const TempDir& d, Left&) {
       put(d, "fault-seed", "status 3\n");
       show(d, "fault-seed", {"--may-go-unused"});
     },
     {},
     0,
     {"unused(allowed)"}},
    {"right: unused answers allowed",
     [](const TempDir& d, Left&) { put(d, "fault-seed", "status 3\n"); },
     {"--allow", "unused"},
     0,
     {"unused(allowed)"}},
    {"wrong: a bound on waiting that is none",
     [](const TempDir& d, Left&) { d.write("wait-limit", "5 s\n"); },
     {},
     1,
     {"wrong_wait_limit"}},
    {"right: a bound on waiting",
     [](const TempDir& d, Left&) { d.write("wait-limit", "60000\n"); },
     {},
     0,
     {}},
    {"wrong: a refused run",
     [](const TempDir& d, Left&) { EXPECT_EQ(vop(d, {"frobnicate"}).status, 2); },
     {},
     1,
     {"refused"}},
    {"right: a refused run the test expects",
     [](const TempDir& d, Left&) { EXPECT_EQ(vop(d, {"frobnicate"}).status, 2); },
     {"--allow", "refused"},
     0,
     {"refused(allowed)"}},
    {"wrong: a wrong fault file's run",
     [](const TempDir& d, Left&) {
       // One past the largest exit status, 255. It gives two findings: the file itself and the run
       // refused because of it.
       put(d, "fault-seed", "status 256\n");
       EXPECT_EQ(vop(d, kSeed).status, 2);
     },
     {},
     1,
     {"refused", "wrong_fault"}},
    {"wrong: a refused run, then the log emptied before any look at it",
     [](const TempDir& d, Left&) {
       // The refusal is still reported after its line is wiped from the log, beside the change to
       // the log.
       EXPECT_EQ(vop(d, {"frobnicate"}).status, 2);
       d.write("calls.jsonl", "");
     },
     {},
     1,
     {"log_changed", "refused"}},
    {"wrong: the log cut back after the companion saw it",
     [](const TempDir& d, Left&) {
       put(d, "fault-seed", "status 3\n");
       EXPECT_EQ(vop(d, kSeed).status, 3);
       show(d, "fault-seed");
       // The log no longer shows the run, yet its answer still counts as used: log_changed is the
       // only finding.
       d.write("calls.jsonl", "");
     },
     {},
     1,
     {"log_changed"}},
    {"wrong: the log replaced",
     [](const TempDir& d, Left&) {
       put(d, "fault-seed", "status 3\n");
       show(d, "fault-seed");
       EXPECT_EQ(vop(d, kSeed).status, 3);
       const std::string kept = d.read("calls.jsonl");
       // The same bytes under the same name but in another file, which is enough for log_changed.
       put(d, "calls.jsonl", kept);
     },
     {},
     1,
     {"log_changed"}},
    {"wrong: the log removed",
     [](const TempDir& d, Left&) {
       put(d, "fault-seed", "status 3\n");
       show(d, "fault-seed");
       EXPECT_EQ(vop(d, kSeed).status, 3);
       fs::remove(d / "calls.jsonl");
     },
     {},
     1,
     {"log_changed"}},
    {"wrong: the log rewritten",
     [](const TempDir& d, Left&) {
       EXPECT_EQ(vop(d, kSeed).status, 0);
       put(d, "fault-seed", "status 3\n");
       show(d, "fault-seed");
       EXPECT_EQ(vop(d, kSeed).status, 3);
       std::string log = d.read("calls.jsonl");
       // The byte lies in the first run's line, already there when the companion was shown the
       // fault. The length stays the same, so size alone could not give the change away.
       log[3] = 'X';
       d.write("calls.jsonl", log);
     },
     {},
     1,
     {"log_changed", "log_damaged"}},
    {"wrong: a line cut short, and one that is no call",
     [](const TempDir& d, Left&) {
       EXPECT_EQ(vop(d, kSeed).status, 0);
       // What was there is kept and two bad lines are added, so the log counts as damaged twice
       // but not as changed.
       d.write("calls.jsonl", d.read("calls.jsonl") + "garbage\n{\"args\":[");
     },
     {},
     1,
     {"log_damaged", "log_damaged"}},
    {"wrong: a run left running, ended",
     [](const TempDir& d, Left& left) {
       left.children.push_back(std::make_unique<Child>(kListen, in(d)));
       // Read before the companion starts, so that the run is surely up when it looks.
       EXPECT_EQ(left.children.back()->read_line(20s), "READY:stub\n");
     },
     {"--end"},
     1,
     {"alive"}},
    {"right: the harness's own run, ended",
     [](const TempDir& d, Left& left) {
       left.children.push_back(std::make_unique<Child>(kListen, in(d)));
       EXPECT_EQ(left.children.back()->read_line(20s), "READY:stub\n");
       // The pid exists only once the child has started, so this cannot stand in the table's own
       // options.
       left.options = {"--own", std::to_string(left.children.back()->pid())};
     },
     {"--end"},
     0,
     {"alive(allowed)"}},
    {"wrong: a run that ignores the request, ended by force",
     [](const TempDir& d, Left& left) {
       // The run prints first, so the test knows that this fault is in force. As it ignores the
       // request, only force after the grace period can end it, within the 5 s the test then
       // allows.
       put(d, "fault-list", "stdout waiting\non-term ignore\nhang\n");
       left.children.push_back(std::make_unique<Child>(
           std::vector<std::string>{"endpoint", "list", "--json", "--show-all"}, in(d)));
       EXPECT_EQ(left.children.back()->read_line(20s), "waiting\n");
     },
     {"--end", "--grace", "200"},
     1,
     {"alive"}},
    {"unreachable: a run in another pid namespace, beside a process with its pid here",
     [](const TempDir& d, Left& left) {
       // A process that has nothing to do with the program, to supply a pid that is surely in use
       // here.
       Options plain;
       plain.binary = "/bin/sleep";
       // Set but empty, so that the machine's own sleep is started without an emulator.
       plain.emulator = std::vector<std::string>{};
       left.children.push_back(std::make_unique<Child>(std::vector<std::string>{"60"}, plain));
       const std::string pid = std::to_string(left.children.back()->pid());
       fs::create_directories(d / ".stub-vop");
       const std::string file = ".stub-vop/run-" + pid + "-0123456789abcdef";
       // The pid is a live one here, but the namespace recorded is not this one, so the number
       // must not be taken for the sleeping process.
       d.write(file, "{\"pid\":" + pid + ",\"args\":[\"listen\"],\"pid_ns\":1}\n");
       // Held as the run in the other namespace holds it.
       left.held = open((d / file).c_str(), O_RDONLY);
       // The lock lasts as long as the descriptor, so it is closed only after the verdict.
       ASSERT_EQ(flock(left.held, LOCK_EX), 0);
     },
     {"--end"},
     1,
     {"unreachable"}},
};

class Judging : public ::testing::TestWithParam<Scenario> {};

TEST_P(Judging, TheCompanionSaysWhatTheClientLeft) {
  const Scenario& scenario = GetParam();
  TempDir dir;
  dir.write("calls.jsonl", "");
  Left left;
  // A fatal assertion in the client ends the client alone; the companion is still asked and its
  // verdict compared.
  scenario.client(dir, left);
  std::vector<std::string> words = scenario.options;
  words.insert(words.end(), left.options.begin(), left.options.end());
  // The directory comes last, after the options of both sources.
  words.push_back(dir.path().string());
  const Result verdict = check(words);
  EXPECT_EQ(verdict.status, scenario.status) << verdict.out << verdict.err;
  EXPECT_EQ(kinds_of(verdict.out), scenario.kinds) << verdict.out;
  EXPECT_EQ(verdict_of(verdict.out), scenario.status == 0 ? "clean" : "findings");
  // One line of JSON, and nothing on standard error.
  EXPECT_EQ(std::count(verdict.out.begin(), verdict.out.end(), '\n'), 1);
  EXPECT_EQ(verdict.err, "");
  // Closing the file releases the lock as well.
  if (left.held != -1) close(left.held);
  for (auto& child : left.children) {
    // Decided by the scenario's name. A new scenario that leaves a child and uses --end needs ",
    // ended" in its name, or the test expects the child alive.
    const bool ended_by_the_companion = scenario.name.find(", ended") != std::string::npos;
    if (ended_by_the_companion) {
      const auto result = child->wait(5s);
      EXPECT_TRUE(result) << "the companion did not end the run";
    } else {
      // Never signalled by a guess: the process with that pid lives on.
      EXPECT_TRUE(child->running());
      // Ended here because the companion rightly left it; otherwise it would outlive its test.
      child->send_signal(SIGKILL);
      EXPECT_TRUE(child->wait(20s));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Clients, Judging, ::testing::ValuesIn(kScenarios),
                         [](const ::testing::TestParamInfo<Scenario>& info) {
                           // GoogleTest takes no spaces or punctuation in such names: "right:
                           // unused answers allowed" becomes rightunusedanswersallowed.
                           std::string name;
                           for (const char c : info.param.name) {
                             // The cast matters because isalnum is undefined for a negative char.
                             if (std::isalnum(static_cast<unsigned char>(c))) name += c;
                           }
                           return name;
                         });

// A run whose environment lost the directory is found through the file beside the program.
TEST(Judging, ARunWhoseEnvironmentWasCleared) {
  if (!STUB_VOP_LINUX_EXTRAS) GTEST_SKIP() << "the portable build never looks beside itself";
  // Two directories: one to be judged, one for a copy of the program, so that the file beside it
  // touches no other test's binary.
  TempDir dir, bin;
  dir.write("calls.jsonl", "");
  fs::copy_file(binary_path(), bin / "vop");
  bin.write("stub-vop.dir", dir.path().string() + "\n");
  Options cleared;
  cleared.binary = (bin / "vop").string();
  cleared.emulator = emulator_prefix();
  // No value at all, rather than an empty one: the variable is taken out of the run's environment.
  cleared.env["STUB_VOP_DIR"] = std::nullopt;
  EXPECT_EQ(run(kSeed, cleared).status, 0);
  // Its line is kept by the program as well: the log emptied loses it not.
  dir.write("calls.jsonl", "");
  const Result verdict = check({dir.path().string()});
  EXPECT_EQ(verdict.status, 1);
  EXPECT_EQ(kinds_of(verdict.out), (std::vector<std::string>{"env_cleared", "log_changed"}))
      << verdict.out;
  // The same directory judged a second time: both findings are still there, and each --allow
  // covers one kind.
  EXPECT_EQ(
      kinds_of(
          check({"--allow", "env_cleared", "--allow", "log_changed", dir.path().string()}).out),
      (std::vector<std::string>{"env_cleared(allowed)", "log_changed(allowed)"}));
}

// A send takes its answer before it reads its input and writes its line after: one killed
// while it reads is no line the log lost. Its run file says it may have died so, also once the
// companion has taken the file away.
TEST(Judging, ARunKilledBeforeItsLineLeavesNoLostLine) {
  TempDir dir;
  dir.write("calls.jsonl", "");
  put(dir, "fault-send", "status 3\n");
  // Lets the companion see the fault and the log before the run that will be killed.
  show(dir, "fault-send");
  {
    // Its input stays open, which holds the run between taking its answer and writing its line.
    Child reading({"send", "x"}, in(dir));
    // Also ensures that the directory exists for the loop below, whose iterator would throw
    // without it.
    ASSERT_TRUE(await_run_file(dir));
    // Its answer taken: the mark of a case of one answer.
    bool taken = false;
    for (int i = 0; i < 2000 && !taken; ++i, std::this_thread::sleep_for(5ms)) {
      for (const auto& entry : fs::directory_iterator(dir / ".stub-vop")) {
        taken = taken || entry.path().extension() == ".used";
      }
    }
    ASSERT_TRUE(taken);
    // Cannot be caught, so the run has no chance to write its line on the way out.
    reading.send_signal(SIGKILL);
    ASSERT_TRUE(reading.wait(20s));
  }
  // The premise of the test: an answer was used and the log has no line for it.
  ASSERT_EQ(dir.read("calls.jsonl"), "");
  // First with --end, then without. The second look must reach the same verdict from what the
  // first one left.
  for (const char* end : {"--end", ""}) {
    std::vector<std::string> words = {dir.path().string()};
    // The empty string stands for no option and is not passed on.
    if (*end != '\0') words.insert(words.begin(), end);
    const Result verdict = check(words);
    EXPECT_EQ(verdict.status, 0) << verdict.out;
  }
}

// A wrong file is refused with the line a run would write for it, on standard error, so that a
// helper can fail the test where the test wrote it; a usable one is described.
TEST(CheckingAFault, AWrongFileGetsTheRunsOwnLine) {
  // Each is wrong in its own way: a status above 255, an unknown word, a "then" with nothing
  // before it, a fifth word asked of four, and so on.
  const std::string files[] = {
      "status 256\n",
      "bogus\n",
      "then\nstatus 1\n",
      "words 4\nwhen 5 x\n",
      "input-contains x\nstatus 1\n",
      "case\n",
      "stdout-bytes ???\n",
  };
  for (const std::string& file : files) {
    SCOPED_TRACE(file);
    // A fresh directory for each file, so that nothing kept for one reaches the next.
    TempDir dir;
    put(dir, "fault-seed", file);
    const Result ran = vop(dir, kSeed);
    ASSERT_EQ(ran.status, 2);
    const Result checked = check({"--fault", (dir / "fault-seed").string()});
    EXPECT_EQ(checked.status, 1);
    // The run's own message is the expected text, so the two programs cannot drift apart in
    // wording.
    EXPECT_EQ(checked.err, ran.err);
    EXPECT_EQ(kinds_of(checked.out), std::vector<std::string>{"wrong_fault"});
  }
  // A count the runs could not keep is as wrong.
  TempDir dir;
  // Two answers need a count of the runs so far, and the plain file written next stands where the
  // directory for that count belongs.
  put(dir, "fault-seed", "status 1\nthen\nstatus 2\n");
  dir.write(".stub-vop", "");
  const Result ran = vop(dir, kSeed);
  ASSERT_EQ(ran.status, 2);
  const Result checked = check({"--fault", (dir / "fault-seed").string()});
  EXPECT_EQ(checked.status, 1);
  EXPECT_EQ(checked.err, ran.err);
  // Another name, with the command given.
  TempDir other;
  // This name does not tell which command the file is for, so --command has to.
  other.write("draft", "status 9\n");
  EXPECT_EQ(check({"--fault", (other / "draft").string(), "--command", "send"}).status, 0);
  other.write("draft", "input-contains x\n");
  EXPECT_EQ(check({"--fault", (other / "draft").string(), "--command", "seed"}).status, 1);
  // Neither check of a draft leaves anything behind, unlike that of a file under a fault's own
  // name.
  EXPECT_FALSE(other.has(".stub-vop"));
}

TEST(CheckingAFault, AUsableFileIsDescribedAndKept) {
  TempDir dir;
  put(dir, "fault-digest",
      "when 3 a\ntimes 2\nstatus 1\ncase\nwhen 3 b\nonce\nstatus 3\ncase\nstatus 4\n");
  const Result checked = check({"--fault", (dir / "fault-digest").string()});
  EXPECT_EQ(checked.status, 0);
  // Traced from the file: "times 2" gives two turns, "once" a single turn marked so, and the last
  // case, with neither, one turn that is not counted.
  EXPECT_NE(checked.out.find(R"("cases":[{"turns":2,"once":false,"counted":true},)"
                             R"({"turns":1,"once":true,"counted":true},)"
                             R"({"turns":1,"once":false,"counted":false}])"),
            std::string::npos)
      << checked.out;
  EXPECT_EQ(checked.err, "");
  // Kept as the runs keep what they read: the next run of it finds it kept.
  dir.write("calls.jsonl", "");
  // The third word is a, so the first case answers with status 1.
  EXPECT_EQ(vop(dir, {"endpoint", "digest", "a", "--json"}).status, 1);
  EXPECT_EQ(dir.read("calls.jsonl").find("fault_version"), std::string::npos);
}

// Whatever it cannot judge it says so, with its reason, and status 2.
TEST(CheckingAFault, WhatCannotBeJudgedIsSaid) {
  TempDir dir;
  // In turn: no words, an unknown option, a directory that does not exist, a fault file that does
  // not, a draft without its command, --end together with --fault, and an unknown kind to allow.
  // The directory stays empty throughout.
  for (const std::vector<std::string>& words :
       std::vector<std::vector<std::string>>{{},
                                             {"--bogus", dir.path().string()},
                                             {(dir / "none").string()},
                                             {"--fault", (dir / "fault-seed").string()},
                                             {"--fault", (dir / "draft").string()},
                                             {"--end", "--fault", (dir / "fault-seed").string()},
                                             {"--allow", "everything", dir.path().string()}}) {
    const Result result = check(words);
    // Kept apart from 1, which means that the companion did judge and found something.
    EXPECT_EQ(result.status, 2) << result.out;
    EXPECT_EQ(verdict_of(result.out), "not judged") << result.out;
    EXPECT_NE(result.out.find("\"reason\":"), std::string::npos) << result.out;
  }
}

}  // namespace
}  // namespace stub_vop::testing
