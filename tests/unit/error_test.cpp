// The texts of error values as the failure report quotes them.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "console/error.hpp"

namespace stub_vop {
namespace {

// The braces build the string from the buffer and the length that format_error returns, so the
// result does not depend on a terminating zero.
std::string text(Error error) {
  char out[256];
  return {out, format_error(error, out)};
}

TEST(FormatError, SystemAndFixedTexts) {
  EXPECT_EQ(text(Error::system_error(EPIPE)), "Broken pipe (os error 32)");
  EXPECT_EQ(text(Error::system_error(ENOSPC)), "No space left on device (os error 28)");
  EXPECT_EQ(text({Error::Kind::write_whole}), "failed to write whole buffer");
  EXPECT_EQ(text({Error::Kind::write_buffered}), "failed to write the buffered data");
  EXPECT_EQ(text({Error::Kind::invalid_utf8}), "stream did not contain valid UTF-8");
}

TEST(FormatError, ShortSpaceCutsTheMessageNotTheCode) {
  // The code part " (os error 32)" takes 14 of the 20 bytes, which leaves 6 for the message:
  // "Broken".
  char out[20];
  EXPECT_EQ(std::string(out, format_error(Error::system_error(EPIPE), out)),
            "Broken (os error 32)");
}

}  // namespace
}  // namespace stub_vop
