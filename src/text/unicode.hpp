// Unicode properties behind the escapes of the argument rendering: Grapheme_Extend and the
// printable set, as sorted ranges generated from the Unicode 17.0 data.
#pragma once

#include <algorithm>
#include <span>

namespace stub_vop {

struct CodePointRange {
  char32_t first;
  char32_t last;  // inclusive
};

template <std::size_t N>
constexpr bool is_sorted_and_disjoint(const CodePointRange (&ranges)[N]) {
  for (std::size_t i = 0; i < N; ++i) {
    if (ranges[i].first > ranges[i].last) return false;
    if (i != 0 && ranges[i - 1].last >= ranges[i].first) return false;
  }
  return true;
}

std::span<const CodePointRange> grapheme_extend_ranges();
std::span<const CodePointRange> printable_ranges();

inline bool in_ranges(std::span<const CodePointRange> ranges, char32_t c) {
  auto it =
      std::upper_bound(ranges.begin(), ranges.end(), c,
                       [](char32_t value, const CodePointRange& r) { return value < r.first; });
  return it != ranges.begin() && c <= (it - 1)->last;
}

inline bool is_grapheme_extend(char32_t c) {
  return c >= 0x300 && in_ranges(grapheme_extend_ranges(), c);
}
inline bool is_printable(char32_t c) {
  if (c < 0x7F) return c >= 0x20;
  return in_ranges(printable_ranges(), c);
}

}  // namespace stub_vop
