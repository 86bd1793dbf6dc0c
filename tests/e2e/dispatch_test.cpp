// Refusals and unreadable arguments, as a caller sees them.
#include <gtest/gtest.h>

#include "support/cases.hpp"
#include "support/child.hpp"

namespace stub_vop::testing {
namespace {

// Runs the program as a child process with argument lists it must turn down, and compares exit
// status and both streams exactly. Two outcomes are kept apart: a list that matches no command
// ends with 2 and a diagnostic on standard error, while a word that is not UTF-8, or a diagnostic
// that cannot be written, ends with 101. Standard output stays empty wherever it is checked for a
// failing run.
TEST(Refusal, DiagnosticOnStderrAndStatus2) {
  for (const Refusal& r : kRefusals) {
    SCOPED_TRACE(::testing::PrintToString(r.args));
    const Result result = run(r.args);
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "stub-vop: unexpected args " + r.diagnostic + "\n");
  }
}

TEST(Refusal, LongListIsShownWhole) {
  std::vector<std::string> args(2000, std::string(100, 'w'));
  std::string expected = "stub-vop: unexpected args [";
  // The first word gets only its opening quote, later ones a comma before it: a and b give "a",
  // "b". The 2000 words make a line of over 200,000 bytes, so a cut or half-finished write shows
  // up in the comparison.
  for (std::size_t i = 0; i < args.size(); ++i) expected += (i ? ", \"" : "\"") + args[i] + "\"";
  expected += "]\n";
  const Result result = run(args);
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(result.err, expected);
}

TEST(Refusal, DoesNotReadStdin) {
  Child child({"nothing"});  // stdin stays open
  // The limit turns a run blocked on stdin into an empty result instead of a hanging test.
  const auto result = child.wait(std::chrono::seconds(10));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 2);
}

TEST(Refusal, FailingStderrIsReported) {
  Options options;
  options.error_path = "/dev/full";
  const Result result = run({"nothing"}, options);
  // 101 replaces the usual 2. The report's text is not checked, since it would go to the same full
  // device.
  EXPECT_EQ(result.status, 101);
  EXPECT_EQ(result.out, "");
}

TEST(InvalidArgument, FailureReportBeforeAnyMatching) {
  struct Case {
    std::vector<std::string> args;
    std::string shown;
  };
  // Valid characters are shown as they are and offending bytes as escapes: in the third case é
  // stays, while the three bytes of an encoded surrogate become \xed\xa0\x80.
  const Case cases[] = {
      {{"\xff"}, R"("\xff")"},
      {{"endpoint", "list", "--json", "--show-all\xc3"}, R"("--show-all\xc3")"},
      {{"send", "caf\xc3\xa9\xed\xa0\x80"}, "\"caf\u00e9\\xed\\xa0\\x80\""},
      {{"ok", "\xc0\xaf", "\xff"}, R"("\xc0\xaf")"},  // the first offending word
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    const Result result = run(c.args);
    EXPECT_EQ(result.status, 101);
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.out, "");
    EXPECT_NE(result.err.find("\ncommand-line argument is not valid UTF-8: " + c.shown + "\n"),
              std::string::npos)
        << result.err;
    EXPECT_EQ(result.err.rfind("thread 'main' failed at ", 0), 0u) << result.err;
    // The last case would be refused as an unknown list if matching came first.
    EXPECT_EQ(result.err.find("unexpected args"), std::string::npos);
  }
}

// Plain ASCII is checked eight bytes at a time: a byte that is not UTF-8 at any place of those
// eight, or at either end of the word, still stops the run, and a character there does not.
TEST(InvalidArgument, StrayByteAnywhereInALongWord) {
  // Two groups of eight and one byte over, so the stray byte visits both groups and the tail.
  constexpr std::size_t kLength = 17;
  for (std::size_t at = 0; at < kLength; ++at) {
    SCOPED_TRACE("at " + std::to_string(at));
    const std::string before(at, 'a');
    const std::string after(kLength - at - 1, 'a');
    const Result stray = run({"send", before + "\xff" + after});
    EXPECT_EQ(stray.status, 101);
    EXPECT_NE(stray.err.find("\ncommand-line argument is not valid UTF-8: \"" + before + "\\xff" +
                             after + "\"\n"),
              std::string::npos)
        << stray.err;
    // é takes two bytes, so this word has 18; at 7 the character lies across the border between
    // the first two groups.
    const Result bound = run({"api", "--adapter", "mobile", "bind", before + "\u00e9" + after});
    EXPECT_EQ(bound.status, 0) << bound.err;
    EXPECT_EQ(bound.out, "BOUND:" + before + "\u00e9" + after + " token=mock-gw-secret\n");
  }
}

TEST(InvalidArgument, ProgramNameCountsToo) {
  Options options;
  options.program_name = "stub-vop\xfe";
  // This list succeeds under a valid name, so only the name can cause the 101.
  const Result result = run({"endpoint", "list", "--json", "--show-all"}, options);
  EXPECT_EQ(result.status, 101);
  EXPECT_EQ(result.out, "");
  EXPECT_NE(result.err.find("command-line argument is not valid UTF-8: \"stub-vop\\xfe\"\n"),
            std::string::npos);
}

}  // namespace
}  // namespace stub_vop::testing
