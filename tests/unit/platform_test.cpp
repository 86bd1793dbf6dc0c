// The platform steps that the handshake's policies lean on: numbers no other run draws, and a
// directory's listing.
#include "platform/platform.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace stub_vop {
namespace {

TEST(Platform, UniqueNumbersDiffer) {
  // Two draws in a row are what two runs started together make.
  std::vector<std::uint64_t> drawn;
  for (int i = 0; i < 8; ++i) drawn.push_back(platform::unique_number());
  std::sort(drawn.begin(), drawn.end());
  EXPECT_EQ(std::adjacent_find(drawn.begin(), drawn.end()), drawn.end());
}

TEST(Platform, ListsEveryEntryOfADirectory) {
  testing::TempDir dir;
  std::vector<std::string> expected = {".", ".."};
  // More names than one read of the listing takes.
  for (int i = 0; i < 600; ++i) {
    const std::string name = "entry-" + std::to_string(i) + std::string(20, 'x');
    dir.write(name, "");
    expected.push_back(name);
  }
  std::vector<std::string> seen;
  platform::list_directory(
      dir.path().string(),
      [](void* names, std::string_view name) {
        static_cast<std::vector<std::string>*>(names)->emplace_back(name);
      },
      &seen);
  std::sort(seen.begin(), seen.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(seen, expected);
}

}  // namespace
}  // namespace stub_vop
