// What the call log keeps of `send`'s standard input: its first 16 KiB and the count of all of
// it, gathered as the input streams past, in fixed memory whatever its size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace stub_vop {

class KeptInput {
 public:
  static constexpr std::size_t kLimit = 16 * 1024;

  constexpr KeptInput() = default;

  void feed(std::string_view bytes);

  std::uint64_t total() const { return total_; }
  // More came than was kept.
  bool truncated() const { return total_ > kLimit; }
  // Every kept byte.
  std::string_view bytes() const { return {kept_, size_}; }
  // The kept bytes when they are valid UTF-8. When the input went on past them, a character
  // that the limit cut in two is left out, so the text ends on a whole character.
  std::optional<std::string_view> text() const;

 private:
  char kept_[kLimit]{};
  std::size_t size_ = 0;
  std::uint64_t total_ = 0;
};

}  // namespace stub_vop
