// The argument list: the words after the program's name, as the platform handed them over.
#pragma once

#include <cstddef>
#include <string_view>

namespace stub_vop {

// A read-only view of NUL-terminated words. It owns nothing, so obtaining it costs no
// allocation; the words stay valid for the whole run.
class ArgList {
 public:
  constexpr ArgList(const char* const* words, std::size_t count) : words_(words), count_(count) {}

  constexpr std::size_t size() const { return count_; }
  constexpr std::string_view operator[](std::size_t index) const { return words_[index]; }

 private:
  const char* const* words_;
  std::size_t count_;
};

}  // namespace stub_vop
