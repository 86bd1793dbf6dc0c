// The debug rendering of argument lists and words.
#include "text/render.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace stub_vop {
namespace {

void append_chunk(void* out, std::string_view chunk) {
  static_cast<std::string*>(out)->append(chunk);
}

std::string render_list(const std::vector<std::string>& words) {
  std::vector<const char*> pointers;
  for (const auto& word : words) pointers.push_back(word.c_str());
  std::string out;
  {
    TextSink sink(append_chunk, &out);
    render_arg_list(ArgList(pointers.data(), pointers.size()), sink);
  }
  return out;
}

std::string render(std::string_view word) {
  std::string out;
  {
    TextSink sink(append_chunk, &out);
    render_word(word, sink);
  }
  return out;
}

TEST(RenderArgList, WorkedRenderings) {
  struct Case {
    std::vector<std::string> words;
    std::string rendered;
  };
  const Case cases[] = {
      {{}, "[]"},
      {{"endpoint", "list", "--json"}, R"(["endpoint", "list", "--json"])"},
      {{"say \"hi\"", "C:\\tmp"}, R"(["say \"hi\"", "C:\\tmp"])"},
      {{"it's", "a\tb", "\a", "e\u0301", "\u00a0"},
       R"(["it's", "a\tb", "\u{7}", "e\u{301}", "\u{a0}"])"},
      {{""}, R"([""])"},
      {{"", ""}, R"(["", ""])"},
  };
  for (const Case& c : cases) EXPECT_EQ(render_list(c.words), c.rendered);
}

TEST(RenderWord, EscapeTable) {
  struct Case {
    std::string word;
    std::string rendered;
  };
  const Case cases[] = {
      {std::string("\0", 1), R"("\0")"},
      {"\t\n\r", R"("\t\n\r")"},
      {"\"\\", R"("\"\\")"},
      {" ~'", R"(" ~'")"},
      {"\x1f\x7f", R"("\u{1f}\u{7f}")"},
      {"\u00e9\u4e2d\U0001F600", "\"\u00e9\u4e2d\U0001F600\""},  // printable: itself
      {"\u00ad\u200b\u2028\u2029\u3000\ufeff",
       R"("\u{ad}\u{200b}\u{2028}\u{2029}\u{3000}\u{feff}")"},
      {"\u0300x", R"("\u{300}x")"},               // Grapheme_Extend at the start of a word
      {"\uff9e\uff9f", R"("\u{ff9e}\u{ff9f}")"},  // extend although printable
      {"\u02ff", "\"\u02ff\""},                   // just below the first extending mark
      {"\u036f\u0370", "\"\\u{36f}\u0370\""},     // last of the first range, then a letter
      {"\u0377\u0378", "\"\u0377\\u{378}\""},     // assigned, then unassigned
      {"\U000E0001\U000F0000\U0010FFFF", R"("\u{e0001}\u{f0000}\u{10ffff}")"},
      {"\uFDD0\uFFFE", R"("\u{fdd0}\u{fffe}")"},  // noncharacters
      // New in Unicode 17.0: a currency sign and a letter are printable, a mark extends,
      // and the next code point is still unassigned.
      {"\u20c1\u0c5c", "\"\u20c1\u0c5c\""},
      {"\u1acf", R"("\u{1acf}")"},
      {"\u20c2", R"("\u{20c2}")"},
      // Bytes that are not UTF-8 are shown one by one.
      {"a\xff\xc3", R"("a\xff\xc3")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
  };
  for (const Case& c : cases) EXPECT_EQ(render(c.word), c.rendered) << c.rendered;
}

TEST(RenderArgList, LongListsAreWholeAcrossChunks) {
  // Far beyond one chunk of the sink: nothing is cut or repeated at the seams.
  std::vector<std::string> words(3000, "\u00e9\x01");
  std::string expected = "[";
  for (std::size_t i = 0; i < words.size(); ++i)
    expected += (i ? ", " : "") + std::string("\"\u00e9\\u{1}\"");
  expected += "]";
  EXPECT_EQ(render_list(words), expected);
}

}  // namespace
}  // namespace stub_vop
