// UTF-16 to UTF-8, for platforms that hand over their arguments and environment as UTF-16.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

#include "text/args.hpp"

namespace stub_vop {

// The length in bytes of the UTF-8 form of `text`, or nullopt when it holds an unpaired
// surrogate, which has no UTF-8 form.
std::optional<std::size_t> utf8_length(std::u16string_view text);

// Writes the UTF-8 form of `text` (which must have one; see utf8_length) to `out` and
// returns the number of bytes written.
std::size_t to_utf8(std::u16string_view text, char* out);

// Writes as many whole characters of `text` as fit in `out` as UTF-8, each unpaired surrogate
// as U+FFFD, and returns the number of bytes written. For text from the system that is shown,
// not matched: messages and console input.
std::size_t to_utf8_replacing(std::u16string_view text, std::span<char> out);

// The arguments of a program started with UTF-16 ones (its name first), turned into UTF-8 in
// one block from malloc that holds the words and the pointers to them, for the whole run; the
// name is dropped. Every argument counts, the name included: `invalid` is the first that has no
// UTF-8 form, and then nothing is made; `no_memory` says that the block could not be had.
struct Utf8Arguments {
  ArgList words{nullptr, 0};
  std::optional<std::size_t> invalid;
  bool no_memory = false;
};
Utf8Arguments utf8_arguments(std::span<const char16_t* const> arguments);

// Calls `visit(code_point)` for each character of `text`; an unpaired surrogate is visited as
// itself.
template <typename Visit>
void for_each_code_point(std::u16string_view text, Visit&& visit) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char32_t unit = text[i];
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      visit(0x10000 + ((unit - 0xD800) << 10) + (text[i + 1] - 0xDC00));
      ++i;
    } else {
      visit(unit);
    }
  }
}

}  // namespace stub_vop
