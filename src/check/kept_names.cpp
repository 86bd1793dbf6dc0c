// The state directory's names.
#include "check/kept_names.hpp"

#include "platform/path.hpp"
#include "platform/platform.hpp"
#include "text/decimal.hpp"

namespace stub_vop::check {

bool read_hex16(std::string_view text, std::uint64_t& value) {
  if (text.size() != 16) return false;
  value = 0;
  for (const char c : text) {
    std::uint64_t digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<std::uint64_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<std::uint64_t>(c - 'a' + 10);
    } else {
      return false;
    }
    value = value << 4 | digit;
  }
  return true;
}

bool read_kept_name(std::string_view entry, KeptName& out) {
  // The stem holds no dot of its own: "fault-<command>" never does.
  const std::size_t dot = entry.find('.');
  if (dot == 0 || dot == std::string_view::npos || entry.size() < dot + 17) return false;
  const std::string_view end(entry.data() + dot + 17, entry.size() - dot - 17);
  if (!end.empty() && end.front() != '.') return false;
  if (!read_hex16({entry.data() + dot + 1, 16}, out.identity)) return false;
  out.stem = {entry.data(), dot};
  out.end = end;
  return true;
}

bool kept_path(std::string_view directory, std::string_view stem, std::uint64_t identity,
               std::string_view end, std::span<char> out) {
  char name[128];
  if (stem.size() + 17 + end.size() > sizeof(name)) return false;
  char* at = name;
  for (const char c : stem) *at++ = c;
  *at++ = '.';
  at += format_hex16(identity, at);
  for (const char c : end) *at++ = c;
  return join_path(directory, {name, static_cast<std::size_t>(at - name)}, out);
}

std::string_view file_name_of(std::string_view path) {
  std::size_t at = path.size();
  while (at > 0 && !platform::is_path_separator(path[at - 1])) --at;
  return {path.data() + at, path.size() - at};
}

std::string_view directory_of(std::string_view path) {
  std::size_t at = path.size();
  while (at > 0 && !platform::is_path_separator(path[at - 1])) --at;
  // The separator goes, unless it is all there is ("/fault-seed").
  if (at > 1) --at;
  return {path.data(), at};
}

}  // namespace stub_vop::check
