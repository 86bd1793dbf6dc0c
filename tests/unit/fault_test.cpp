// Reading fault files: the settings a content asks for, its output lines in order, and the
// first mistake with its line.
#include "handshake/fault.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace stub_vop {
namespace {

struct Settings {
  int status;
  std::uint32_t delay;
  bool hang;
  bool once;
};

TEST(FaultFile, Settings) {
  struct Case {
    std::string content;
    Settings expected;
  };
  const Case cases[] = {
      {"", {1, 0, false, false}},
      {"status 0\n", {0, 0, false, false}},
      {"status 255", {255, 0, false, false}},  // the last line may lack its line feed
      {"status 007\n", {7, 0, false, false}},
      {"status 3\nstatus 4\n", {4, 0, false, false}},
      {"delay 86400000\n", {1, 86'400'000, false, false}},
      {"delay 0\nhang\nonce\n", {1, 0, true, true}},
      {"status 2\r\nhang\r\n", {2, 0, true, false}},
      {"# status 9\n\n\r\n#hang\nonce", {1, 0, false, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    const ParsedFault parsed = parse_fault(c.content);
    ASSERT_EQ(parsed.error.problem, FaultProblem::none) << "line " << parsed.error.line;
    EXPECT_EQ(parsed.fault.status, c.expected.status);
    EXPECT_EQ(parsed.fault.delay, c.expected.delay);
    EXPECT_EQ(parsed.fault.hang, c.expected.hang);
    EXPECT_EQ(parsed.fault.once, c.expected.once);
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
      // The first mistake is the one reported.
      {"status 1\nonce 2\nexit\n", FaultProblem::value_not_allowed, 2, "once"},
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
  EXPECT_EQ(parse_fault(content).fault.status, 4);
  content += "\n";
  EXPECT_EQ(parse_fault(content).error.problem, FaultProblem::too_large);
}

}  // namespace
}  // namespace stub_vop
