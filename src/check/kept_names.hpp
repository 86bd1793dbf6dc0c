// The names of what the program keeps in the handshake directory's state directory
// (answer_count.hpp, fault_record.hpp, live_run.hpp), formed and read back the one way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace stub_vop::check {

// "<stem>.<16 hex digits><end>", `end` empty or from a dot on: a count ("fault-seed.<hex>"), a
// kept version ("fault-seed.<hex>.first") or a mark ("fault-seed.<hex>.used").
struct KeptName {
  std::string_view stem;
  std::uint64_t identity = 0;
  std::string_view end;
};
bool read_kept_name(std::string_view entry, KeptName& out);

// Exactly 16 lowercase hexadecimal digits, as format_hex16 writes them.
bool read_hex16(std::string_view text, std::uint64_t& value);

// "<directory>/<stem>.<16 hex digits><end>" into `out`, NUL-terminated; false when it does not
// fit.
bool kept_path(std::string_view directory, std::string_view stem, std::uint64_t identity,
               std::string_view end, std::span<char> out);

// The part of `path` after its last separator, and the part before it (empty for none).
std::string_view file_name_of(std::string_view path);
std::string_view directory_of(std::string_view path);

}  // namespace stub_vop::check
