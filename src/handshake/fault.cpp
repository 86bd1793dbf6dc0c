// Reading a fault file's content.
#include "handshake/fault.hpp"

namespace stub_vop {
namespace {

FaultKey key_of(std::string_view text) {
  struct Name {
    std::string_view text;
    FaultKey key;
  };
  constexpr Name kNames[] = {
      {"status", FaultKey::status},      {"stdout", FaultKey::stdout_line},
      {"stderr", FaultKey::stderr_line}, {"delay", FaultKey::delay},
      {"hang", FaultKey::hang},          {"once", FaultKey::once},
  };
  for (const Name& name : kNames) {
    if (name.text == text) return name.key;
  }
  return FaultKey::unknown;
}

// Digits only: no sign, no space, no other base. Values past `max` are out of range however
// many digits they have, without overflowing.
FaultProblem read_decimal(std::string_view text, std::uint32_t max, std::uint32_t& value) {
  if (text.empty()) return FaultProblem::not_decimal;
  bool too_large = false;
  std::uint64_t number = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return FaultProblem::not_decimal;
    number = number * 10 + static_cast<unsigned>(c - '0');
    if (number > max) {
      too_large = true;
      number = max;
    }
  }
  if (too_large) return FaultProblem::out_of_range;
  value = static_cast<std::uint32_t>(number);
  return FaultProblem::none;
}

}  // namespace

bool FaultEntries::next(FaultEntry& entry) {
  while (!rest_.empty()) {
    const std::size_t end = rest_.find('\n');
    // Cut by hand: substr's range check would pull the library's exception code in.
    std::string_view line(rest_.data(), end == std::string_view::npos ? rest_.size() : end);
    if (end == std::string_view::npos) {
      rest_ = {};
    } else {
      rest_.remove_prefix(end + 1);
    }
    // Files written on Windows end their lines in CR LF; the last line may have lost its LF.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    ++line_;
    if (line.empty() || line.front() == '#') continue;
    const std::size_t space = line.find(' ');
    entry.has_value = space != std::string_view::npos;
    entry.line = line_;
    entry.key_text = {line.data(), entry.has_value ? space : line.size()};
    entry.key = key_of(entry.key_text);
    entry.value = entry.has_value
                      ? std::string_view(line.data() + space + 1, line.size() - space - 1)
                      : std::string_view{};
    return true;
  }
  return false;
}

ParsedFault parse_fault(std::string_view content) {
  ParsedFault parsed;
  if (content.size() > kMaxFaultFileSize) {
    parsed.error.problem = FaultProblem::too_large;
    return parsed;
  }
  FaultEntries entries(content);
  FaultEntry entry;
  while (entries.next(entry)) {
    FaultProblem problem = FaultProblem::none;
    std::uint32_t number = 0;
    switch (entry.key) {
      case FaultKey::status:
        problem = read_decimal(entry.value, kMaxFaultStatus, number);
        parsed.fault.status = static_cast<int>(number);
        break;
      case FaultKey::delay:
        problem = read_decimal(entry.value, kMaxFaultDelay, number);
        parsed.fault.delay = number;
        break;
      case FaultKey::hang:
      case FaultKey::once:
        if (entry.has_value) {
          problem = FaultProblem::value_not_allowed;
        } else {
          (entry.key == FaultKey::hang ? parsed.fault.hang : parsed.fault.once) = true;
        }
        break;
      case FaultKey::stdout_line:
      case FaultKey::stderr_line:
        // Any text, the empty one included; a bare key is an empty line, so that an editor
        // that strips the space at the end of "stdout " changes nothing.
        break;
      case FaultKey::unknown:
        problem = FaultProblem::unknown_key;
        break;
    }
    if (problem != FaultProblem::none) {
      parsed.error = {problem, entry.line, entry};
      return parsed;
    }
  }
  return parsed;
}

std::string_view fault_range_text(FaultKey key) {
  return key == FaultKey::status ? "0 to 255" : "0 to 86400000";
}

}  // namespace stub_vop
