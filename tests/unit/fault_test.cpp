// Reading fault files: the settings a content asks for, its output lines in order, and the
// first mistake with its line.
#include "handshake/fault.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace stub_vop {
namespace {

// What one answer of a file says, as the run acts on it.
struct Expected {
  std::uint64_t number;
  int status;
  bool reply = false;
  bool hang = false;
  std::string signal = {};  // empty: no signal
  std::string body = {};
};

std::string signal_name(const FaultAnswer& answer) {
  if (!answer.ends_by_signal) return "";
  for (const SignalName& name : kSignalNames) {
    if (name.signal == answer.signal) return std::string(name.name);
  }
  return "?";
}

TEST(FaultFile, AnswersInTurn) {
  struct Case {
    std::string content;
    std::uint64_t turns;
    bool once;
    // The answer of each turn from the first, then of two turns past the last.
    std::vector<Expected> answers;
  };
  const Case cases[] = {
      {"", 1, false, {{1, 1}, {1, 1}}},
      {"status 0\n", 1, false, {{1, 0, false, false, "", "status 0"}}},
      {"status 255", 1, false, {{1, 255, false, false, "", "status 255"}}},
      {"stdout 3\nstatus 4\n", 1, false, {{1, 4, false, false, "", "stdout 3\nstatus 4"}}},
      {"delay 0\nhang\nonce\n", 1, true, {{1, 1, false, true, "", "delay 0\nhang\nonce"}}},
      {"status 2\r\nhang\r\n", 1, false, {{1, 2, false, true, "", "status 2\r\nhang"}}},
      // Fail twice, then answer normally for ever.
      {"status 1\nthen\nstatus 1\nthen\nreply\n",
       3,
       false,
       {{1, 1, false, false, "", "status 1"},
        {2, 1, false, false, "", "status 1"},
        {3, 0, true, false, "", "reply"},
        {3, 0, true, false, "", "reply"}}},
      // `times` counts each repetition; `reply` with a status keeps it.
      {"times 2\nstderr busy\nstatus 75\nthen\nreply\nstatus 3\nsignal KILL\n",
       3,
       false,
       {{1, 75, false, false, "", "times 2\nstderr busy\nstatus 75"},
        {2, 75, false, false, "", "times 2\nstderr busy\nstatus 75"},
        {3, 3, true, false, "KILL", "reply\nstatus 3\nsignal KILL"},
        {3, 3, true, false, "KILL", "reply\nstatus 3\nsignal KILL"}}},
      // `when` lines belong to the file, wherever they stand; comments stay in a body.
      {"# c\nstdout a\nwhen 1 x\n#inner\nstdout b\nthen\nwhen 2 y\nhang\nonce\n",
       2,
       true,
       {{1, 1, false, false, "", "stdout a\nwhen 1 x\n#inner\nstdout b"},
        {2, 1, false, true, "", "when 2 y\nhang\nonce"}}},
      {"reply\nhang\n", 1, false, {{1, 0, true, true, "", "reply\nhang"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    const FaultPlan plan = parse_fault(c.content);
    ASSERT_EQ(plan.error.problem, FaultProblem::none) << "line " << plan.error.line;
    EXPECT_EQ(plan.turns, c.turns);
    EXPECT_EQ(plan.once, c.once);
    for (std::uint64_t turn = 0; turn < c.answers.size(); ++turn) {
      SCOPED_TRACE(turn);
      const Expected& expected = c.answers[turn];
      const FaultAnswer answer = fault_answer(c.content, turn);
      EXPECT_EQ(answer.number, expected.number);
      EXPECT_EQ(answer.status, expected.status);
      EXPECT_EQ(answer.reply, expected.reply);
      EXPECT_EQ(answer.hang, expected.hang);
      EXPECT_EQ(signal_name(answer), expected.signal);
      EXPECT_EQ(std::string(answer.body), expected.body);
    }
    // Far past the last turn: the last answer, numbered as the last.
    EXPECT_EQ(fault_answer(c.content, 1'000'000'000).number, c.answers.back().number);
  }
}

TEST(FaultFile, WhenMatchesWordsByteForByte) {
  const char* words[] = {"endpoint", "digest", "7", "--json"};
  const ArgList list(words, 4);
  struct Case {
    std::string content;
    bool applies;
  };
  const Case cases[] = {
      {"status 1\n", true},
      {"when 3 7\n", true},
      {"when 1 endpoint\nstatus 1\nwhen 3 7\n", true},
      {"when 3 8\n", false},
      {"when 3 7 \n", false},
      {"when 3 \n", false},
      {"when 1 Endpoint\n", false},
      {"when 3 7\nwhen 4 --follow\n", false},
      {"when 5 x\n", false},  // past the last word
      {"when 5 \n", false},   // an empty word is not a missing one
      {"when 0003 7\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    ASSERT_EQ(parse_fault(c.content).error.problem, FaultProblem::none);
    EXPECT_EQ(fault_applies(c.content, list), c.applies);
  }
}

TEST(FaultFile, OutputLinesInFileOrderByteForByte) {
  const std::string content =
      "stderr first\r\n"
      "# stdout not this\n"
      "stdout {\"a\": 1}\n"
      "stdout \n"
      "stdout\n"
      "stderr  two  spaces \\n \"\t\x01\xff\n"
      "status 3\n"
      "stdout carriage\rinside\n"
      "stdout last";
  struct Line {
    FaultKey key;
    std::string text;
    std::size_t line;
    bool operator==(const Line&) const = default;
  };
  const std::vector<Line> expected = {
      {FaultKey::stderr_line, "first", 1},
      {FaultKey::stdout_line, "{\"a\": 1}", 3},
      {FaultKey::stdout_line, "", 4},
      {FaultKey::stdout_line, "", 5},
      {FaultKey::stderr_line, " two  spaces \\n \"\t\x01\xff", 6},
      {FaultKey::stdout_line, "carriage\rinside", 8},
      {FaultKey::stdout_line, "last", 9},
  };
  std::vector<Line> lines;
  FaultEntries entries(content);
  FaultEntry entry;
  while (entries.next(entry)) {
    if (entry.key == FaultKey::stdout_line || entry.key == FaultKey::stderr_line) {
      lines.push_back({entry.key, std::string(entry.value), entry.line});
    }
  }
  EXPECT_EQ(lines, expected);
  EXPECT_EQ(parse_fault(content).error.problem, FaultProblem::none);
}

TEST(FaultFile, FirstMistakeWithItsLine) {
  struct Case {
    std::string content;
    FaultProblem problem;
    std::size_t line;
    std::string key;
  };
  const Case cases[] = {
      {"exit 1\n", FaultProblem::unknown_key, 1, "exit"},
      {"stdout ok\nStatus 1\n", FaultProblem::unknown_key, 2, "Status"},
      {" status 1\n", FaultProblem::unknown_key, 1, ""},
      {"status\t1\n", FaultProblem::unknown_key, 1, "status\t1"},
      {"\n# c\r\nhangs\n", FaultProblem::unknown_key, 3, "hangs"},
      {"status\n", FaultProblem::not_decimal, 1, "status"},
      {"status \n", FaultProblem::not_decimal, 1, "status"},
      {"status  1\n", FaultProblem::not_decimal, 1, "status"},
      {"status 1 \n", FaultProblem::not_decimal, 1, "status"},
      {"status -1\n", FaultProblem::not_decimal, 1, "status"},
      {"status +1\n", FaultProblem::not_decimal, 1, "status"},
      {"status 0x10\n", FaultProblem::not_decimal, 1, "status"},
      {"status 1\r\r\n", FaultProblem::not_decimal, 1, "status"},
      {"status 256\n", FaultProblem::out_of_range, 1, "status"},
      {"status 99999999999999999999999\n", FaultProblem::out_of_range, 1, "status"},
      {"delay 1.5\n", FaultProblem::not_decimal, 1, "delay"},
      {"delay 86400001\n", FaultProblem::out_of_range, 1, "delay"},
      {"hang now\n", FaultProblem::value_not_allowed, 1, "hang"},
      {"once \n", FaultProblem::value_not_allowed, 1, "once"},
      {"then x\n", FaultProblem::value_not_allowed, 1, "then"},
      {"reply 1\n", FaultProblem::value_not_allowed, 1, "reply"},
      {"times 0\n", FaultProblem::out_of_range, 1, "times"},
      {"times 1000001\n", FaultProblem::out_of_range, 1, "times"},
      // What an answer holds once may not come twice; what may repeat may.
      {"times 2\nstatus 1\ntimes 3\n", FaultProblem::given_twice, 3, "times"},
      {"status 3\nstdout x\nstatus 4\n", FaultProblem::given_twice, 3, "status"},
      {"signal TERM\nsignal KILL\n", FaultProblem::given_twice, 2, "signal"},
      {"hang\nhang\n", FaultProblem::given_twice, 2, "hang"},
      {"reply\nreply\n", FaultProblem::given_twice, 2, "reply"},
      {"once\nonce\n", FaultProblem::given_twice, 2, "once"},
      {"times 2\nthen\ntimes 3\n", FaultProblem::none, 0, ""},
      {"status 1\nthen\nstatus 2\n", FaultProblem::none, 0, ""},
      {"stdout a\nstdout a\nstderr b\nstderr b\ndelay 1\ndelay 1\n", FaultProblem::none, 0, ""},
      {"when 1 a\nwhen 1 a\nstatus 1\n", FaultProblem::none, 0, ""},
      {"signal\n", FaultProblem::not_a_signal, 1, "signal"},
      {"signal term\n", FaultProblem::not_a_signal, 1, "signal"},
      {"signal SIGTERM\n", FaultProblem::not_a_signal, 1, "signal"},
      {"signal 15\n", FaultProblem::not_a_signal, 1, "signal"},
      {"hang\nsignal TERM\n", FaultProblem::hang_and_signal, 2, "signal"},
      {"signal TERM\nstatus 1\nhang\n", FaultProblem::hang_and_signal, 3, "hang"},
      {"hang\nthen\nsignal TERM\n", FaultProblem::none, 0, ""},
      {"when 0 x\n", FaultProblem::out_of_range, 1, "when"},
      {"when 3\n", FaultProblem::no_word_text, 1, "when"},
      {"when\n", FaultProblem::not_decimal, 1, "when"},
      {"when x y\n", FaultProblem::not_decimal, 1, "when"},
      {"when 1000001 x\n", FaultProblem::out_of_range, 1, "when"},
      // A text that no word can be: it could never hold.
      {std::string("when 1 a\0b\n", 11), FaultProblem::never_a_word, 1, "when"},
      {"when 2 \xff\n", FaultProblem::never_a_word, 1, "when"},
      {"when 2 \xed\xa0\x80\n", FaultProblem::never_a_word, 1, "when"},
      {"when 2 \xc3\xa9\n", FaultProblem::none, 0, ""},
      {"when 2 \n", FaultProblem::none, 0, ""},
      {"then\nstatus 1\n", FaultProblem::empty_before, 1, "then"},
      {"# c\n\nthen\n", FaultProblem::empty_before, 3, "then"},
      {"status 1\nthen\nthen\nstatus 2\n", FaultProblem::empty_before, 3, "then"},
      {"when 1 x\nthen\nstatus 2\n", FaultProblem::empty_before, 2, "then"},
      {"status 1\nthen\n", FaultProblem::empty_after, 2, "then"},
      {"status 1\nthen\n# nothing\nwhen 1 x\n", FaultProblem::empty_after, 2, "then"},
      {"once\nthen\nstatus 1\n", FaultProblem::once_not_last, 1, "once"},
      {"status 1\nthen\nonce\n", FaultProblem::none, 0, ""},
      // The first mistake is the one reported.
      {"status 1\nonce 2\nexit\n", FaultProblem::value_not_allowed, 2, "once"},
      // What a termination request does: one of ignore and status N in an answer, and lines
      // only beside a status, wherever in the answer they stand.
      {"on-term\n", FaultProblem::not_a_termination, 1, "on-term"},
      {"on-term ignore \n", FaultProblem::not_a_termination, 1, "on-term"},
      {"on-term status\n", FaultProblem::not_a_termination, 1, "on-term"},
      {"on-term status -1\n", FaultProblem::not_a_termination, 1, "on-term"},
      {"on-term TERM\n", FaultProblem::not_a_termination, 1, "on-term"},
      {"on-term status 256\n", FaultProblem::out_of_range, 1, "on-term"},
      {"on-term ignore\non-term ignore\n", FaultProblem::termination_twice, 2, "on-term"},
      {"on-term status 1\nhang\non-term ignore\n", FaultProblem::termination_twice, 3, "on-term"},
      {"on-term stdout x\nhang\n", FaultProblem::lines_without_status, 1, "on-term"},
      {"on-term ignore\non-term stderr x\nthen\nstatus 1\n", FaultProblem::lines_without_status, 2,
       "on-term"},
      {"on-term stdout\non-term stderr a b\non-term status 0\nhang\n", FaultProblem::none, 0, ""},
      {"on-term ignore\nthen\non-term status 3\n", FaultProblem::none, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    const FaultFileError error = parse_fault(c.content).error;
    EXPECT_EQ(error.problem, c.problem);
    EXPECT_EQ(error.line, c.line);
    EXPECT_EQ(error.entry.key_text, c.key);
  }
}

TEST(FaultFile, SizeLimit) {
  // 64 KiB exactly is a usable file; one byte more is not, whatever it holds.
  std::string content = "status 4\n";
  content += std::string(kMaxFaultFileSize - content.size(), '\n');
  EXPECT_EQ(parse_fault(content).error.problem, FaultProblem::none);
  EXPECT_EQ(fault_answer(content, 0).status, 4);
  content += "\n";
  EXPECT_EQ(parse_fault(content).error.problem, FaultProblem::too_large);
}

}  // namespace
}  // namespace stub_vop
