// Joining a directory and a file name by the platform's rule.
#pragma once

#include <algorithm>
#include <span>
#include <string_view>

#include "platform/platform.hpp"

namespace stub_vop {

// Writes the directory and the name into `out` as a NUL-terminated path: one separator
// between them, none added when the directory is empty or already ends in one. False when the
// path does not fit, which no file system would take anyway.
inline bool join_path(std::string_view directory, std::string_view name, std::span<char> out) {
  const bool separator = !directory.empty() && !platform::is_path_separator(directory.back());
  const std::size_t length = directory.size() + (separator ? 1 : 0) + name.size();
  if (length >= out.size()) return false;
  char* at = std::copy(directory.begin(), directory.end(), out.data());
  if (separator) *at++ = platform::path_separator();
  std::copy(name.begin(), name.end(), at);
  out[length] = '\0';
  return true;
}

}  // namespace stub_vop
