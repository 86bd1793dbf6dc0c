// Reading fault files: the settings a content asks for, its output lines in order, and the
// first mistake with its line.
#include "handshake/fault.hpp"
#include "text/base64.hpp"
#include "text/utf8.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

namespace stub_vop {
namespace {

// What one answer of a file says, as the run acts on it.
struct Expected {
  // Counted from 1, with repetitions counted one by one. Past the last turn it stays at the last
  // number.
  std::uint64_t number;
  // Without a `status` line this is 1, or 0 when the answer has a `reply` line; an explicit status
  // wins over both.
  int status;
  bool reply = false;
  bool hang = false;
  std::string signal = {};  // empty: no signal
  // The answer's own lines as they stand in the file, without the `then` that parts it from its
  // neighbour and without its final line break. A carriage return inside the body stays.
  std::string body = {};
};

// The plan of a content, on the heap: it does not fit a small stack.
std::unique_ptr<FaultPlan> plan_of(const std::string& content, bool takes_input = true) {
  auto plan = std::make_unique<FaultPlan>();
  plan->read(content, takes_input);
  return plan;
}

// Turns the signal number of an answer back into the name a file uses, so that a row can expect
// "KILL" instead of a number. An answer that ends without a signal gives the empty string, as in
// Expected.
std::string signal_name(const FaultAnswer& answer) {
  if (!answer.ends_by_signal) return "";
  for (const SignalName& name : kSignalNames) {
    if (name.signal == answer.signal) return std::string(name.name);
  }
  // No row expects this name, so a signal that is absent from kSignalNames fails the comparison
  // instead of passing for no signal.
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
    const auto plan = plan_of(c.content);
    ASSERT_EQ(plan->error.problem, FaultProblem::none) << "line " << plan->error.line;
    EXPECT_EQ(plan->turns, c.turns);
    EXPECT_EQ(plan->once, c.once);
    for (std::uint64_t turn = 0; turn < c.answers.size(); ++turn) {
      SCOPED_TRACE(turn);
      const Expected& expected = c.answers[turn];
      const FaultAnswer answer = plan->answer(plan->first_case(), turn);
      EXPECT_EQ(answer.number, expected.number);
      EXPECT_EQ(answer.status, expected.status);
      EXPECT_EQ(answer.reply, expected.reply);
      EXPECT_EQ(answer.hang, expected.hang);
      EXPECT_EQ(signal_name(answer), expected.signal);
      EXPECT_EQ(std::string(answer.body), expected.body);
    }
    // Far past the last turn: the last answer, numbered as the last.
    EXPECT_EQ(plan->answer(plan->first_case(), 1'000'000'000).number, c.answers.back().number);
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
    const auto plan = plan_of(c.content);
    ASSERT_EQ(plan->error.problem, FaultProblem::none);
    FaultCase chosen;
    EXPECT_EQ(choose_fault_case(*plan, list, nullptr, chosen), c.applies);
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
  EXPECT_EQ(plan_of(content)->error.problem, FaultProblem::none);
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
      // Bytes in base64, spelled only as the encoder spells them.
      {"stdout-bytes aGk=\nstderr-bytes \nstdout-bytes\n", FaultProblem::none, 0, ""},
      {"stdout-bytes aGk\n", FaultProblem::not_base64, 1, "stdout-bytes"},
      {"stdout-text x\nstderr-bytes aG k=\n", FaultProblem::not_base64, 2, "stderr-bytes"},
      {"stdout-bytes aGl=\n", FaultProblem::not_base64, 1, "stdout-bytes"},
      {"stdout-text \nstderr-text\nstdout-text a b\r\n", FaultProblem::none, 0, ""},
      // Cases.
      {"case\nwhen 1 a\ncase\nstatus 2\n", FaultProblem::none, 0, ""},
      {"when 1 a\ncase\nwords 3\n", FaultProblem::none, 0, ""},
      {"# c\n\ncase\nwords 3\n", FaultProblem::none, 0, ""},
      {"case\n", FaultProblem::empty_case, 1, "case"},
      {"when 1 a\ncase\n# nothing\ncase\nstatus 1\n", FaultProblem::empty_case, 2, "case"},
      {"when 1 a\ncase\n", FaultProblem::empty_case, 2, "case"},
      {"case x\n", FaultProblem::value_not_allowed, 1, "case"},
      {"status 1\ncase\nwhen 1 a\n", FaultProblem::never_reached, 2, "case"},
      {"case\nwhen 1 a\ncase\nstatus 2\ncase\nwhen 1 b\n", FaultProblem::never_reached, 5, "case"},
      {"case\nstatus 1\nthen\ncase\nstatus 2\n", FaultProblem::empty_after, 3, "then"},
      {"case\nwhen 1 a\nthen\nstatus 2\n", FaultProblem::empty_before, 3, "then"},
      {"once\ncase\nwhen 1 a\nstatus 2\n", FaultProblem::never_reached, 2, "case"},
      {"when 1 a\nonce\nthen\nstatus 1\ncase\nstatus 2\n", FaultProblem::once_not_last, 2, "once"},
      // What an answer or a case holds once starts again in the next case.
      {"when 1 a\nstatus 1\ncase\nstatus 2\nonce\n", FaultProblem::none, 0, ""},
      {"words 2\nstatus 1\nthen\nwords 2\n", FaultProblem::given_twice, 4, "words"},
      {"words 2\ncase\nwords 3\n", FaultProblem::none, 0, ""},
      // Conditions on the words that cannot all hold.
      {"words 0\n", FaultProblem::out_of_range, 1, "words"},
      {"words 3\nwhen 4 x\n", FaultProblem::past_words, 2, "when"},
      {"words 3\nwhen-glob 4 *\n", FaultProblem::past_words, 2, "when-glob"},
      {"when 4 x\nwords 3\n", FaultProblem::words_too_few, 2, "words"},
      {"when 4 x\ncase\nwords 3\n", FaultProblem::none, 0, ""},
      {"words 4\nwhen 4 x\nwhen-glob 1 a*\n", FaultProblem::none, 0, ""},
      {"when-glob 1\n", FaultProblem::no_word_text, 1, "when-glob"},
      {"when-glob 0 *\n", FaultProblem::out_of_range, 1, "when-glob"},
      {"when-glob 2 a\xff*\n", FaultProblem::never_a_word, 1, "when-glob"},
      // Stretches between two * that hold a ? between other characters are tried at every place
      // of the word: 256 bytes of them at most. Elsewhere a ? costs nothing more.
      {"when-glob 2 *a" + std::string(254, '?') + "b*\n", FaultProblem::none, 0, ""},
      {"when-glob 2 *a" + std::string(126, '?') + "b*c" + std::string(126, '?') + "d*\n",
       FaultProblem::none, 0, ""},
      {"when-glob 2 *a" + std::string(127, '?') + "b*c" + std::string(126, '?') + "d*\n",
       FaultProblem::glob_too_costly, 1, "when-glob"},
      {"when-glob 2 a?b" + std::string(30000, '?') + "*" + std::string(30000, '?') + "*" +
           std::string(3000, '?') + "b*?\n",
       FaultProblem::none, 0, ""},
      {"input-contains \xff\x00\ninput-contains\n", FaultProblem::none, 0, ""},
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
      // Where two rules fail at one `then`, the one about the lines for a termination comes
      // first.
      {"on-term stdout x\nonce\nthen\nstatus 1\n", FaultProblem::lines_without_status, 1,
       "on-term"},
      // Each case's last answer is checked too.
      {"when 1 a\non-term stdout x\ncase\nstatus 1\n", FaultProblem::lines_without_status, 2,
       "on-term"},
      {"when 1 a\non-term ignore\ncase\non-term ignore\n", FaultProblem::none, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    const FaultFileError error = plan_of(c.content)->error;
    EXPECT_EQ(error.problem, c.problem);
    EXPECT_EQ(error.line, c.line);
    EXPECT_EQ(error.entry.key_text, c.key);
  }
}

TEST(FaultFile, InputContainsOnlyWhereTheCommandTakesInput) {
  const std::string content = "status 1\nwhen 1 x\ncase\ninput-contains x\nstatus 2\n";
  EXPECT_EQ(plan_of(content, true)->error.problem, FaultProblem::none);
  EXPECT_TRUE(plan_of(content, true)->has_input);
  const FaultFileError error = plan_of(content, false)->error;
  EXPECT_EQ(error.problem, FaultProblem::input_not_taken);
  EXPECT_EQ(error.line, 4u);
  EXPECT_FALSE(plan_of("when 1 x\nwords 2\n")->has_input);
}

TEST(FaultFile, TheFirstCaseThatHoldsAnswers) {
  const char* words[] = {"endpoint", "digest", "star-2", "--json"};
  const ArgList list(words, 4);
  struct Case {
    std::string content;
    bool chosen;
    std::size_t index = 0;
    std::string body = {};
  };
  const std::string three_ids =
      "when 3 star-2\nstatus 1\n"
      "case\nwhen-glob 3 star-?\nhang\n"
      "case\nreply\n";
  const Case cases[] = {
      {"", true, 0, ""},
      {"status 3\n", true, 0, "status 3\n"},
      {three_ids, true, 0, "when 3 star-2\nstatus 1\n"},
      {"when 3 star-1\nstatus 1\ncase\nwhen-glob 3 star-?\nhang\ncase\nreply\n", true, 1,
       "\nwhen-glob 3 star-?\nhang\n"},
      {"when 3 star-1\nstatus 1\ncase\nwhen-glob 3 star-?0\nhang\ncase\nreply\n", true, 2,
       "\nreply\n"},
      // A first `case` line starts the first case.
      {"# ids\ncase\nwhen 3 star-1\ncase\nwords 4\nstatus 4\n", true, 1, "\nwords 4\nstatus 4\n"},
      {"case\nwords 5\ncase\nwords 3\n", false},
      {"case\r\nwhen 1 endpoint\r\nwhen 3 star-3\r\ncase\r\nwhen 4 --json\r\n", true, 1,
       "\r\nwhen 4 --json\r\n"},
      // A word past the last is no word, whatever the pattern.
      {"when-glob 5 *\ncase\nwhen 5 \n", false},
      // Without the input, no `input-contains` holds: not even the empty text.
      {"input-contains \ncase\nwhen 2 digest\n", true, 1, "\nwhen 2 digest\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    const auto plan = plan_of(c.content);
    ASSERT_EQ(plan->error.problem, FaultProblem::none);
    FaultCase chosen;
    ASSERT_EQ(choose_fault_case(*plan, list, nullptr, chosen), c.chosen);
    if (!c.chosen) continue;
    EXPECT_EQ(chosen.index, c.index);
    EXPECT_EQ(std::string(chosen.body), c.body);
  }
}

TEST(FaultFile, EachCaseHasItsOwnTurns) {
  // The case the run chose, as the file's plan holds it, and the same case read on its own.
  const std::string content =
      "when 3 a\nstatus 1\nthen\ntimes 2\nstatus 2\n"
      "case\nwhen 3 b\nonce\nhang\n"
      "case\nstdout c\n";
  const auto whole = plan_of(content);
  ASSERT_EQ(whole->error.problem, FaultProblem::none);
  EXPECT_EQ(whole->cases, 3u);
  struct Case {
    std::string word;
    std::size_t index;
    std::uint64_t turns;
    bool once;
    std::vector<int> statuses;  // of the turns from the first, and one past the last
  };
  const Case cases[] = {
      {"a", 0, 3, false, {1, 2, 2, 2}},
      {"b", 1, 1, true, {1, 1}},
      {"c", 2, 1, false, {1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    const char* words[] = {"endpoint", "digest", c.word.c_str(), "--json"};
    FaultCase chosen;
    ASSERT_TRUE(choose_fault_case(*whole, ArgList(words, 4), nullptr, chosen));
    EXPECT_EQ(chosen.index, c.index);
    EXPECT_EQ(chosen.turns, c.turns);
    EXPECT_EQ(chosen.once, c.once);
    const std::string body(chosen.body);
    const auto own = plan_of(body);
    ASSERT_EQ(own->error.problem, FaultProblem::none);
    EXPECT_EQ(own->turns, c.turns);
    EXPECT_EQ(own->once, c.once);
    EXPECT_EQ(own->cases, 1u);
    for (std::uint64_t turn = 0; turn < c.statuses.size(); ++turn) {
      EXPECT_EQ(whole->answer(chosen, turn).status, c.statuses[turn]) << turn;
      EXPECT_EQ(own->answer(own->first_case(), turn).status, c.statuses[turn]) << turn;
    }
  }
  const std::string first = content.substr(0, content.find("case"));
  const auto first_alone = plan_of(first);
  EXPECT_EQ(first_alone->answer(first_alone->first_case(), 1).number, 2u);
}

// The pattern has to cover the whole word: "star-?" does not match "star-23", although it matches
// its start.
TEST(FaultFile, GlobPatterns) {
  struct Case {
    std::string pattern;
    std::string word;
    bool matches;
  };
  // For "a*bc" on "abcbc" the star first takes nothing and "bc" matches too early, with "bc" left
  // over. The matcher must come back and let the star take the first "bc". The "?" steps over a
  // whole UTF-8 character, so the two bytes \xc3\xa9 satisfy one "?" and not two.
  const Case cases[] = {
      {"star-?", "star-2", true},
      {"star-?", "star-", false},
      {"star-?", "star-23", false},
      {"star-*", "star-", true},
      {"star-*", "star-23", true},
      {"star-*", "stars-2", false},
      {"*", "", true},
      {"?", "", false},
      {"", "", true},
      {"", "x", false},
      {"a*b*c", "aXbYc", true},
      {"a*b*c", "abc", true},
      {"a*b*c", "acb", false},
      {"a*bc", "abcbc", true},  // the star takes more on a second try
      {"a*bc", "abcbd", false},
      {"*-2", "star-2", true},
      {"**?", "x", true},
      {"x?z", "x\xc3\xa9z", true},  // one character, two bytes
      {"x??z", "x\xc3\xa9z", false},
      {"x?z", "x\xffz", true},  // a byte that is no character is one all the same
      {"Star-*", "star-2", false},
      {"star-[12]", "star-1", false},  // only "*" and "?" are special
      {"star-[12]", "star-[12]", true},
      {"\\*", "\\anything", true},  // nor is a backslash
  };
  for (const Case& c : cases) {
    EXPECT_EQ(glob_matches(c.pattern, c.word), c.matches) << c.pattern << " / " << c.word;
  }
}

// The rules read plainly, one step at a time: "*" any run of the word's characters, "?" one
// of them, any other byte itself.
bool plain_glob(std::string_view pattern, std::string_view word) {
  if (pattern.empty()) return word.empty();
  if (pattern[0] == '*') {
    for (std::size_t at = 0;; at += decode_utf8(word.substr(at)).length) {
      if (plain_glob(pattern.substr(1), word.substr(at))) return true;
      if (at == word.size()) return false;
    }
  }
  if (word.empty()) return false;
  if (pattern[0] == '?') {
    return plain_glob(pattern.substr(1), word.substr(decode_utf8(word).length));
  }
  return pattern[0] == word[0] && plain_glob(pattern.substr(1), word.substr(1));
}

// The matcher against the plain rules, over short patterns of text and words with characters
// of every length and bytes that are none.
TEST(FaultFile, GlobPatternsAsTheRulesReadPlainly) {
  const std::vector<std::string> in_pattern = {"a", "b", "\u00e9", "\u20ac", "*", "?"};
  const std::vector<std::string> in_word = {"a", "b", "\u00e9", "\u20ac", "\xff", "\xe2\x82"};
  std::mt19937 draw(41);
  for (int i = 0; i < 200000; ++i) {
    std::string pattern, word;
    for (int n = static_cast<int>(draw() % 8); n > 0; --n) pattern += in_pattern[draw() % 6];
    for (int n = static_cast<int>(draw() % 10); n > 0; --n) word += in_word[draw() % 6];
    ASSERT_EQ(glob_matches(pattern, word), plain_glob(pattern, word))
        << '"' << pattern << "\" / \"" << word << '"';
  }
}

TEST(FaultFile, InputContainsAcrossPieces) {
  const std::string content =
      "input-contains needle\ninput-contains n\ninput-contains \ninput-contains \xff\x01\n"
      "input-contains absent\ninput-contains needle needle\n";
  const auto plan = plan_of(content);
  ASSERT_EQ(plan->error.problem, FaultProblem::none);
  const std::string input = std::string(3, 'x') + "needle\xff\x01" + "needle needl";
  const std::vector<bool> expected = {true, true, true, true, false, false};
  // Every way of cutting the input into pieces of one size, and into two at every place.
  auto search = std::make_unique<InputSearch>();
  auto check = [&](const std::vector<std::string>& pieces, std::vector<bool> found = {}) {
    if (found.empty()) found = expected;
    search->start(*plan);
    for (const std::string& piece : pieces) search->feed(piece);
    for (std::size_t i = 0; i < found.size(); ++i) EXPECT_EQ(search->found(i), found[i]) << i;
  };
  for (std::size_t size = 1; size <= input.size(); ++size) {
    SCOPED_TRACE(size);
    std::vector<std::string> pieces;
    for (std::size_t at = 0; at < input.size(); at += size)
      pieces.push_back(input.substr(at, size));
    check(pieces);
  }
  for (std::size_t cut = 0; cut <= input.size(); ++cut) {
    SCOPED_TRACE(cut);
    check({input.substr(0, cut), "", input.substr(cut)});
  }
  // The one that spans the most pieces.
  check({"nee", "d", "le", " ", "needl", "e", "\xff", "\x01"},
        {true, true, true, true, false, true});
  // Nothing came: only the empty text is there.
  search->start(*plan);
  EXPECT_TRUE(search->found(2));
  EXPECT_FALSE(search->found(0));
}

// The longest text of a file is the one whose cut needs the most of the bytes before it and
// after it: found wherever two reads cut it, or three, the middle one as short as one byte.
TEST(FaultFile, InputContainsTheLongestTextWhereverTheReadsCutIt) {
  const std::string content = "input-contains hay\ninput-contains needle in a haystack\n";
  const auto plan = plan_of(content);
  ASSERT_EQ(plan->error.problem, FaultProblem::none);
  const std::string input = "xy needle in a haystack yx";
  auto search = std::make_unique<InputSearch>();
  for (std::size_t first = 0; first <= input.size(); ++first) {
    for (std::size_t second = first; second <= input.size(); ++second) {
      SCOPED_TRACE(input.substr(0, first) + "|" + input.substr(first, second - first) + "|" +
                   input.substr(second));
      search->start(*plan);
      search->feed(input.substr(0, first));
      search->feed(input.substr(first, second - first));
      search->feed(input.substr(second));
      EXPECT_TRUE(search->found(0));
      EXPECT_TRUE(search->found(1));
    }
  }
}

TEST(FaultFile, InputContainsTextsThatOverlapThemselves) {
  // A text whose start comes again inside it, after an input that starts it and goes astray:
  // the search has to go on from the right place in the text, not from its start.
  struct Case {
    std::string text;
    std::string input;
    bool found;
  };
  const Case cases[] = {
      {"aab", "aaab", true},
      {"aab", "abaab", true},
      {"abac", "ababac", true},
      {"abab", "abaabab", true},
      {"aabaaa", "aabaabaaa", true},
      {"abcabd", "abcabcabd", true},
      {"abcabd", "abcabcab", false},
      {"aaab", "aabaab", false},
      {"\xff\xfe\xff", "\xff\xff\xfe\xff", true},
  };
  auto search = std::make_unique<InputSearch>();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text + " / " + c.input);
    const std::string content = "input-contains " + c.text + "\n";
    const auto plan = plan_of(content);
    ASSERT_EQ(plan->error.problem, FaultProblem::none);
    search->start(*plan);
    search->feed(c.input);
    EXPECT_EQ(search->found(0), c.found);
    search->start(*plan);
    for (const char byte : c.input) search->feed({&byte, 1});
    EXPECT_EQ(search->found(0), c.found) << "byte by byte";
  }
}

TEST(FaultFile, InputDecidesBetweenCases) {
  const std::string content =
      "input-contains urgent\ninput-contains retry\nstatus 1\n"
      "case\nwhen 2 hi\ninput-contains retry\nstatus 2\n"
      "case\nwords 2\nstatus 3\n";
  const auto plan = plan_of(content);
  ASSERT_EQ(plan->error.problem, FaultProblem::none);
  struct Case {
    std::string word;
    std::string input;
    std::size_t index;  // 3: none holds
  };
  const Case cases[] = {
      {"hi", "an urgent retry", 0},
      {"hi", "a retry, urgent", 0},
      {"hi", "retry", 1},
      {"ho", "retry", 2},
      {"hi", "", 2},
      {"hi", "urgent", 2},
  };
  auto search = std::make_unique<InputSearch>();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word + " / " + c.input);
    const char* words[] = {"send", c.word.c_str(), "more"};
    search->start(*plan);
    search->feed(c.input);
    FaultCase chosen;
    ASSERT_TRUE(choose_fault_case(*plan, ArgList(words, 2), search.get(), chosen));
    EXPECT_EQ(chosen.index, c.index);
    EXPECT_EQ(plan->answer(chosen, 0).status, static_cast<int>(c.index) + 1);
    EXPECT_FALSE(choose_fault_case(*plan, ArgList(words, 3), search.get(), chosen) &&
                 chosen.index == 2);
  }
}

TEST(FaultFile, ExactBytesInFileOrder) {
  const std::string content =
      "stdout-text no line feed\n"
      "stderr-bytes AA3/\r\n"
      "stdout-text  ends in a space \n"
      "stdout-bytes DQo=\n"
      "stdout-text\n"
      "stderr-bytes\n";
  ASSERT_EQ(plan_of(content)->error.problem, FaultProblem::none);
  struct Written {
    FaultKey key;
    std::string bytes;
    bool operator==(const Written&) const = default;
  };
  const std::vector<Written> expected = {
      {FaultKey::stdout_text, "no line feed"},
      {FaultKey::stderr_bytes, std::string("\x00\x0d\xff", 3)},
      {FaultKey::stdout_text, " ends in a space "},
      {FaultKey::stdout_bytes, "\r\n"},
      {FaultKey::stdout_text, ""},
      {FaultKey::stderr_bytes, ""},
  };
  std::vector<Written> written;
  FaultEntries entries(content);
  FaultEntry entry;
  while (entries.next(entry)) {
    const bool bytes = entry.key == FaultKey::stdout_bytes || entry.key == FaultKey::stderr_bytes;
    std::string decoded(entry.value.size(), '?');
    if (bytes) decoded.resize(decode_base64(entry.value, decoded).value());
    written.push_back({entry.key, bytes ? decoded : std::string(entry.value)});
  }
  EXPECT_EQ(written, expected);
}

TEST(FaultFile, SizeLimit) {
  // 64 KiB exactly is a usable file; one byte more is not, whatever it holds.
  std::string content = "status 4\n";
  content += std::string(kMaxFaultFileSize - content.size(), '\n');
  const auto plan = plan_of(content);
  EXPECT_EQ(plan->error.problem, FaultProblem::none);
  EXPECT_EQ(plan->answer(plan->first_case(), 0).status, 4);
  content += "\n";
  EXPECT_EQ(plan_of(content)->error.problem, FaultProblem::too_large);
  // As many lines as a usable file can hold, each of the shortest keys: the plan keeps them all.
  std::string most;
  while (most.size() + 10 <= kMaxFaultFileSize) most += "hang\nthen\n";
  most += "hang";
  const auto full = plan_of(most);
  ASSERT_EQ(full->error.problem, FaultProblem::none);
  std::size_t lines = 0;
  for (const FaultLine line : full->lines()) lines += line.key == FaultKey::hang ? 1 : 0;
  EXPECT_EQ(lines, FaultPlan::kMaxLines / 2 + 1);
  EXPECT_EQ(full->turns, lines);
  EXPECT_TRUE(full->answer(full->first_case(), lines - 1).hang);
}

}  // namespace
}  // namespace stub_vop
