// UTF-16 arguments: conversion, the refusal of unpaired surrogates and their rendering, and the
// arithmetic of the timer that serves sleep_for.
#include <gtest/gtest.h>

#include <string>

#include "console/console.hpp"
#include "text/render.hpp"
#include "text/utf16.hpp"

namespace stub_vop {
namespace {

TEST(Utf16, ConvertsWholeCharacters) {
  struct Case {
    std::u16string text;
    std::string utf8;
  };
  const Case cases[] = {
      {u"", ""},
      {u"send", "send"},
      {u"caf\u00e9 \u4e2d", "caf\u00e9 \u4e2d"},
      {u"\U0001F600\U0010FFFF", "\U0001F600\U0010FFFF"},  // surrogate pairs
      {u"\u07ff\u0800\uffff", "\u07ff\u0800\uffff"},      // the edges of each length
  };
  for (const Case& c : cases) {
    // Comes first because to_utf8 is given only a pointer and no size: a wrong length has to stop
    // the test before the conversion can write past out.
    ASSERT_EQ(utf8_length(c.text), c.utf8.size());
    std::string out(c.utf8.size(), '\0');
    EXPECT_EQ(to_utf8(c.text, out.data()), c.utf8.size());
    EXPECT_EQ(out, c.utf8);
  }
}

std::string render_utf16(std::u16string_view text) {
  std::string out;
  {
    // The inner block ends the sink's life before out is returned, so that text the sink still
    // holds has reached the string.
    TextSink sink(
        [](void* o, std::string_view chunk) { static_cast<std::string*>(o)->append(chunk); }, &out);
    for_each_code_point(text, [&](char32_t c) { render_code_point(c, sink); });
  }
  return out;
}

TEST(Utf16, UnpairedSurrogatesHaveNoUtf8AndShowAsEscapes) {
  const std::u16string lone_high = {u'a', 0xD800, u'b'};
  const std::u16string lone_low = {0xDC00};
  const std::u16string reversed = {0xDC00, 0xD800};
  const std::u16string high_at_end = {u'x', 0xDBFF};
  for (const auto& text : {lone_high, lone_low, reversed, high_at_end}) {
    // No length is given for such text, not even for its valid part.
    EXPECT_FALSE(utf8_length(text));
  }
  EXPECT_EQ(render_utf16(lone_high), "a\\u{d800}b");
  EXPECT_EQ(render_utf16(reversed), "\\u{dc00}\\u{d800}");
  EXPECT_EQ(render_utf16(u"e\u0301\"\U0001F600"), "e\\u{301}\\\"\U0001F600");
}

TEST(Utf16, ReplacingConversionKeepsWholeCharactersWithinTheSpace) {
  const std::u16string text = {u'a', 0xD800, u'\u00e9', 0xD83D, 0xDE00};
  char out[16];
  auto convert = [&](std::size_t space) {
    return std::string(out, to_utf8_replacing(text, {out, space}));
  };
  EXPECT_EQ(convert(sizeof(out)), "a\uFFFD\u00e9\U0001F600");
  EXPECT_EQ(convert(6), "a\uFFFD\u00e9");  // the emoji does not fit and is left out whole
  EXPECT_EQ(convert(3), "a");
  EXPECT_EQ(convert(0), "");
}

TEST(Duration, TimerUnitsAndMilliseconds) {
  EXPECT_EQ(Duration::from_milliseconds(200).timer_units(), 2'000'000);
  EXPECT_EQ(Duration::from_seconds(3600).timer_units(), 36'000'000'000);
  EXPECT_EQ(Duration::from_milliseconds(1500).nanoseconds, 500'000'000u);
  // A unit is 100 nanoseconds and a partial one is dropped, so 150 gives 1.
  EXPECT_EQ((Duration{0, 150}).timer_units(), 1);
  // 922'337'203'685 seconds are that many times 10'000'000 units, and 477'580'700 nanoseconds add
  // 4'775'807, which is exactly the largest signed 64-bit value. One unit more gives -1.
  EXPECT_EQ((Duration{922'337'203'685, 477'580'700}).timer_units(), 0x7fff'ffff'ffff'ffff);
  EXPECT_EQ((Duration{922'337'203'685, 477'580'800}).timer_units(), -1);
  EXPECT_EQ((Duration{~0ull, 0}).timer_units(), -1);

  // Rounds up, unlike the units above, so even 1 nanosecond gives 1 millisecond. A result too
  // large for 64 bits stays at the maximum instead of wrapping.
  EXPECT_EQ(Duration::from_milliseconds(200).milliseconds_rounded_up(), 200u);
  EXPECT_EQ((Duration{0, 1}).milliseconds_rounded_up(), 1u);
  EXPECT_EQ((Duration{2, 999'999'999}).milliseconds_rounded_up(), 3000u);
  EXPECT_EQ((Duration{~0ull, 0}).milliseconds_rounded_up(), ~0ull);
}

}  // namespace
}  // namespace stub_vop
