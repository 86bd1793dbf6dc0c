// UTF-8 validation: the whole-text check, the streaming check and the decoder agree.
#include "text/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace stub_vop {
namespace {

struct Case {
  std::string bytes;
  bool valid;
};

const Case kCases[] = {
    {"", true},
    {"plain ascii", true},
    {"\xc3\xa9", true},           // U+00E9
    {"\xe2\x82\xac", true},       // U+20AC
    {"\xf0\x9f\x98\x80", true},   // U+1F600
    {"\xf4\x8f\xbf\xbf", true},   // U+10FFFF
    {"\xed\x9f\xbf", true},       // U+D7FF, just below the surrogates
    {"\xee\x80\x80", true},       // U+E000, just above them
    {"\x80", false},              // lone continuation byte
    {"\xc3", false},              // truncated
    {"\xe2\x82", false},          // truncated
    {"\xc0\xaf", false},          // overlong "/"
    {"\xc1\xbf", false},          // overlong
    {"\xe0\x9f\xbf", false},      // overlong three-byte form
    {"\xf0\x8f\xbf\xbf", false},  // overlong four-byte form
    {"\xed\xa0\x80", false},      // U+D800, a surrogate
    {"\xed\xbf\xbf", false},      // U+DFFF
    {"\xf4\x90\x80\x80", false},  // above U+10FFFF
    {"\xf5\x80\x80\x80", false},
    {"\xff", false},
    {"abcdefgh\xff", false},  // after a run of ASCII
    {"abcdefghijklmnop\xc3\xa9xyz", true},
    {std::string("a\0b", 3), true},
};

TEST(Utf8, WholeAndStreamedAndDecodedAgree) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid);
    // Every split into two pieces gives the same answer as the whole.
    for (std::size_t split = 0; split <= c.bytes.size(); ++split) {
      Utf8StreamValidator validator;
      validator.feed(std::string_view(c.bytes).substr(0, split));
      validator.feed(std::string_view(c.bytes).substr(split));
      EXPECT_EQ(validator.finish(), c.valid) << "split at " << split;
    }
    bool decoded_valid = true;
    for (std::string_view rest = c.bytes; !rest.empty();) {
      const Decoded d = decode_utf8(rest);
      decoded_valid = decoded_valid && d.valid;
      rest.remove_prefix(d.length);
    }
    EXPECT_EQ(decoded_valid, c.valid);
  }
}

// Plain ASCII is passed over a word of eight bytes at a time: a byte that is not ASCII is seen
// at every place of such a word, and at the very start and end of the text.
TEST(Utf8, NonAsciiByteAtEveryPlaceOfAWord) {
  constexpr std::size_t kLength = 24;  // three words
  for (std::size_t at = 0; at < kLength; ++at) {
    SCOPED_TRACE("at " + std::to_string(at));
    std::string stray(kLength, 'a');
    stray[at] = '\xff';
    EXPECT_FALSE(is_valid_utf8(stray));
    // A lead byte whose continuation is missing or is plain ASCII.
    std::string cut(kLength, 'a');
    cut[at] = '\xc3';
    EXPECT_FALSE(is_valid_utf8(cut));
    // A whole character there is fine; one that starts in a word and ends in the next too.
    std::string whole(kLength, 'a');
    whole.replace(at, 1, "\xc3\xa9");
    EXPECT_TRUE(is_valid_utf8(whole));
    std::string wide(kLength, 'a');
    wide.replace(at, 1, "\xf0\x9f\x98\x80");
    EXPECT_TRUE(is_valid_utf8(wide));
  }
}

TEST(Utf8, DecodesCodePoints) {
  EXPECT_EQ(decode_utf8("\xc3\xa9x").code_point, U'\u00e9');
  EXPECT_EQ(decode_utf8("\xc3\xa9x").length, 2u);
  EXPECT_EQ(decode_utf8("\xf4\x8f\xbf\xbf").code_point, U'\U0010ffff');
  // An invalid lead consumes one byte, so that the rest can still be shown.
  const Decoded bad = decode_utf8("\xe2\x28\xa1");
  EXPECT_FALSE(bad.valid);
  EXPECT_EQ(bad.length, 1u);
  // A sequence cut by the end of the view is not read past it.
  const Decoded cut = decode_utf8(std::string_view("\xc3\xa9", 1));
  EXPECT_FALSE(cut.valid);
  EXPECT_EQ(cut.length, 1u);
}

}  // namespace
}  // namespace stub_vop
