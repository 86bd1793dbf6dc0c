// A text cut into its lines, for comparing logs and streams line by line.
#pragma once

#include <sstream>
#include <string>
#include <vector>

namespace stub_vop::testing {

// The lines of `text`, without their line feeds; a last line without one counts too.
inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace stub_vop::testing
