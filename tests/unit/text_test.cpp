// JSON strings and base64 as the call log writes them.
#include <gtest/gtest.h>

#include <string>

#include "text/base64.hpp"
#include "text/json_string.hpp"
#include "text/text_sink.hpp"

namespace stub_vop {
namespace {

struct StringOut {
  std::string text;
  int pieces = 0;
  void add(std::string_view piece) {
    text += piece;
    ++pieces;
  }
};

TEST(JsonString, Escapes) {
  struct Case {
    std::string text;
    std::string json;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain words", R"("plain words")"},
      {"say \"hi\" C:\\tmp", R"("say \"hi\" C:\\tmp")"},
      {"a\nb\rc\td\be\ff", R"("a\nb\rc\td\be\ff")"},
      {std::string("\0\x01\x1f \x7f", 5), "\"\\u0000\\u0001\\u001f \x7f\""},
      {"caf\u00e9 \u4e2d \U0001F600", "\"caf\u00e9 \u4e2d \U0001F600\""},
      // Bytes that are not UTF-8 pass unchanged; the caller decides whether a text is one.
      {"\xff\xc3", "\"\xff\xc3\""},
      {"\n", R"("\n")"},
      {"\"\"", R"("\"\"")"},
  };
  for (const Case& c : cases) {
    std::string json;
    {
      TextSink out(
          [](void* text, std::string_view chunk) { *static_cast<std::string*>(text) += chunk; },
          &json);
      write_json_string(c.text, out);
    }
    EXPECT_EQ(json, c.json) << c.json;
  }
}

TEST(Base64, StandardAlphabetWithPadding) {
  struct Case {
    std::string bytes;
    std::string encoded;
  };
  const Case cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\0\0\0", 3), "AAAA"},
      {"\xff\xff\xff", "////"},
      {"\xfb\xef\xbe", "++++"},
      {"\xff\xfe", "//4="},
  };
  for (const Case& c : cases) {
    StringOut out;
    write_base64(c.bytes, out);
    EXPECT_EQ(out.text, c.encoded) << c.encoded;
    EXPECT_EQ(base64_length(c.bytes.size()), c.encoded.size());
    // And back, exactly.
    std::string decoded(decoded_base64_length(c.encoded.size()), '?');
    const auto length = decode_base64(c.encoded, decoded);
    ASSERT_TRUE(length.has_value()) << c.encoded;
    EXPECT_TRUE(is_base64(c.encoded)) << c.encoded;
    EXPECT_EQ(decoded.substr(0, *length), c.bytes) << c.encoded;
  }
}

TEST(Base64, DecodingTakesOnlyTheOneSpelling) {
  // Whatever is not what the encoder writes is refused, never read some other way.
  const std::string refused[] = {
      "Zg",        // unpadded
      "Zg=",       // short padding
      "Zg===",     // too much
      "Z===",      // a lone character
      "=Zg=",      // padding first
      "Zg==Zg==",  // padding inside
      "Zm 9",      // a space
      "Zm9\n",     // a line end
      "Zm9\r",
      "Zm-_",  // the URL alphabet
      "Zh==",  // bits past the last byte
      "Zm9=",     "Zm9\xff",
  };
  for (const std::string& text : refused) {
    std::string out(decoded_base64_length(text.size()) + 3, '?');
    EXPECT_FALSE(decode_base64(text, out).has_value()) << text;
    EXPECT_FALSE(is_base64(text)) << text;
  }
}

TEST(Base64, LongInputAcrossPieces) {
  // Every byte value, over several pieces and with a tail that needs padding; decoded back
  // here so that a slip at a piece's edge shows.
  std::string bytes;
  for (int i = 0; i < 3 * 4096 + 2; ++i) bytes.push_back(static_cast<char>(i * 7 + i / 256));
  StringOut out;
  write_base64(bytes, out);
  ASSERT_EQ(out.text.size(), base64_length(bytes.size()));
  EXPECT_GT(out.pieces, 1);
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string decoded;
  unsigned bits = 0, count = 0;
  for (char c : out.text) {
    if (c == '=') break;
    bits = bits << 6 | static_cast<unsigned>(alphabet.find(c));
    count += 6;
    if (count >= 8) {
      count -= 8;
      decoded.push_back(static_cast<char>(bits >> count & 0xff));
    }
  }
  EXPECT_TRUE(decoded == bytes);
  EXPECT_EQ(out.text.substr(out.text.size() - 1), "=");
}

}  // namespace
}  // namespace stub_vop
