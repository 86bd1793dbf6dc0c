// Which row each argument list selects, written out independently of the program's table.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "main/dispatch.hpp"

namespace stub_vop {
namespace {

std::string matched(const std::vector<std::string>& words) {
  std::vector<const char*> pointers;
  for (const auto& word : words) pointers.push_back(word.c_str());
  const CommandRow* row = match_command(ArgList(pointers.data(), pointers.size()));
  return row == nullptr ? "refused" : std::string(row->command());
}

struct Case {
  std::vector<std::string> words;
  std::string command;
};

// Rows sit in near pairs that differ by one property: letter case, order, a missing word or an
// extra one. bind, poll and send need at least one word after them and take more, while seed and
// listen also match with none. The endpoint rows need an exact count. A value's place takes any
// word, even an empty one or one that looks like a flag: in {"endpoint", "digest", "--json",
// "--json"} the third word is the value and the fourth the flag, so digest is selected.
const Case kCases[] = {
    {{"api", "--adapter", "mobile", "bind", "v"}, "bind"},
    {{"api", "--adapter", "mobile", "bind", "seed"}, "bind"},
    {{"api", "--adapter", "mobile", "bind", "", "x", "y"}, "bind"},
    {{"api", "--adapter", "mobile", "bind"}, "refused"},
    {{"api", "--adapter", "mobile", "seed"}, "seed"},
    {{"api", "--adapter", "mobile", "seed", "a", "b", "c"}, "seed"},
    {{"api", "--adapter", "mobile", "listen"}, "listen"},
    {{"api", "--adapter", "mobile", "listen", "--json"}, "listen"},
    {{"api", "--adapter", "mobile", "poll", "x"}, "poll"},
    {{"api", "--adapter", "mobile", "poll", ""}, "poll"},
    {{"api", "--adapter", "mobile", "poll", "x", "y"}, "poll"},
    {{"api", "--adapter", "mobile", "poll"}, "refused"},
    {{"api", "--adapter", "mobile"}, "refused"},
    {{"API", "--adapter", "mobile", "seed"}, "refused"},
    {{"api", "--Adapter", "mobile", "seed"}, "refused"},
    {{"api", "--adapter", "mobile ", "seed"}, "refused"},
    {{"api", "--adapter=mobile", "seed"}, "refused"},
    {{"endpoint", "list", "--json", "--show-all"}, "list"},
    {{"endpoint", "list", "--json"}, "refused"},
    {{"endpoint", "list", "--json", "--show-all", "x"}, "refused"},
    {{"endpoint", "list", "--show-all", "--json"}, "refused"},
    {{"endpoint", "LIST", "--json", "--show-all"}, "refused"},
    {{"endpoint", "list", "--json", "--show"}, "refused"},
    {{"send", "hello"}, "send"},
    {{"send", ""}, "send"},
    {{"send", "hello", "world"}, "send"},
    {{"send"}, "refused"},
    {{"Send", "x"}, "refused"},
    {{" send", "x"}, "refused"},
    {{"endpoint", "digest", "7", "--follow", "--json"}, "follow"},
    {{"endpoint", "digest", "", "--follow", "--json"}, "follow"},
    {{"endpoint", "digest", "7", "--json", "--follow"}, "refused"},
    {{"endpoint", "digest", "7", "--follow"}, "refused"},
    {{"endpoint", "digest", "7", "--follow", "--json", "x"}, "refused"},
    {{"endpoint", "digest", "7", "--json"}, "digest"},
    {{"endpoint", "digest", "--json", "--json"}, "digest"},
    {{"endpoint", "digest", "7"}, "refused"},
    {{"endpoint", "digest", "7", "--json", "x"}, "refused"},
    {{"endpoint", "digest", "7", "--json", "--after", "5"}, "after"},
    {{"endpoint", "digest", "7", "--json", "--after", ""}, "after"},
    {{"endpoint", "digest", "7", "--after", "5", "--json"}, "refused"},
    {{"endpoint", "digest", "7", "--json", "--after=5"}, "refused"},
    {{"endpoint", "digest", "7", "--json", "--after", "5", "x"}, "refused"},
    {{}, "refused"},
    {{""}, "refused"},
};

TEST(MatchCommand, SelectsTheRowOfTheCommandTable) {
  for (const Case& c : kCases) {
    // EXPECT rather than ASSERT lets the loop go on after a mismatch, and the printed words tell
    // which entry failed.
    EXPECT_EQ(matched(c.words), c.command) << testing::PrintToString(c.words);
  }
}

}  // namespace
}  // namespace stub_vop
