// What the call log keeps of `send`'s input: the first 16 KiB, the total, and text cut back to
// a whole character only when the input went on past the limit.
#include "handshake/kept_input.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace stub_vop {
namespace {

constexpr std::size_t kLimit = KeptInput::kLimit;

// `count` bytes of `c`, then `tail`.
std::string run_of(std::size_t count, char c, const std::string& tail = "") {
  std::string text(count, c);
  text += tail;
  return text;
}

TEST(KeptInput, KeepsTheFirstBytesAndCountsAll) {
  struct Case {
    std::string name;
    std::string input;
    std::optional<std::string> text;  // nullopt: shown as bytes
    std::size_t kept;
  };
  const std::string euro = "\xe2\x82\xac";
  const std::string at_limit = run_of(kLimit, 'a');
  const Case cases[] = {
      {"empty", "", "", 0},
      {"text", "payload\n", "payload\n", 8},
      {"binary", std::string("\x00\x01\xff", 3), std::nullopt, 3},
      {"unfinished character at the end of a short input", "ab\xe2\x82", std::nullopt, 4},
      {"exactly the limit", at_limit, at_limit, kLimit},
      // A three-byte character that starts two bytes before the limit.
      {"a character cut by the limit", run_of(kLimit - 2, 'a', euro + "tail"),
       run_of(kLimit - 2, 'a'), kLimit},
      {"a character ending at the limit", run_of(kLimit - 3, 'a', euro + "x"),
       run_of(kLimit - 3, 'a', euro), kLimit},
      {"four-byte character cut after one byte", run_of(kLimit - 1, 'b', "\xf0\x9f\x98\x80"),
       run_of(kLimit - 1, 'b'), kLimit},
      {"binary before the limit", "\xff" + at_limit, std::nullopt, kLimit},
      {"four-byte character ending at the limit", run_of(kLimit - 4, 'b', "\xf0\x9f\x98\x80x"),
       run_of(kLimit - 4, 'b', "\xf0\x9f\x98\x80"), kLimit},
      // Cut at the limit, but no character could ever have started so: the input is not text.
      {"a surrogate cut by the limit", run_of(kLimit - 2, 'c', "\xed\xa0\x80"), std::nullopt,
       kLimit},
      {"a lead byte that never starts one", run_of(kLimit - 1, 'c', "\xf8\x88"), std::nullopt,
       kLimit},
      {"an overlong form cut by the limit", run_of(kLimit - 2, 'c', "\xe0\x80\x80"), std::nullopt,
       kLimit},
      {"beyond U+10FFFF cut by the limit", run_of(kLimit - 2, 'c', "\xf4\x90\x80\x80"),
       std::nullopt, kLimit},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fed in uneven pieces, as reads deliver them.
    auto kept = std::make_unique<KeptInput>();
    for (std::size_t at = 0; at < c.input.size(); at += 1000) kept->feed(c.input.substr(at, 1000));
    EXPECT_EQ(kept->total(), c.input.size());
    EXPECT_EQ(kept->truncated(), c.input.size() > kLimit);
    EXPECT_EQ(kept->bytes(), c.input.substr(0, c.kept));
    EXPECT_EQ(kept->text(), c.text);
  }
}

TEST(KeptInput, CountsBeyondFourGiB) {
  auto kept = std::make_unique<KeptInput>();
  const std::string chunk(1 << 20, 'x');
  for (int i = 0; i < 5000; ++i) kept->feed(chunk);  // about 5 GiB
  EXPECT_EQ(kept->total(), 5000ull << 20);
  EXPECT_EQ(kept->bytes().size(), kLimit);
}

}  // namespace
}  // namespace stub_vop
