// Reading a fault file's content.
#include "handshake/fault.hpp"

#include "text/decimal.hpp"
#include "text/render.hpp"

namespace stub_vop {
namespace {

FaultKey key_of(std::string_view text) {
  for (const FaultKeyRow& row : kFaultKeys) {
    if (row.name == text) return row.key;
  }
  return FaultKey::unknown;
}

// Digits only: no sign, no space, no other base. Values past `max` are out of range however
// many digits they have, without overflowing.
FaultProblem read_decimal(std::string_view text, std::uint32_t min, std::uint32_t max,
                          std::uint32_t& value) {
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
  if (too_large || number < min) return FaultProblem::out_of_range;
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

const FaultKeyRow& fault_key_row(FaultKey key) {
  for (const FaultKeyRow& row : kFaultKeys) {
    if (row.key == key) return row;
  }
  return kFaultKeys[0];  // unreachable for a key the reading gives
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
    if (entry.key == FaultKey::unknown) {
      parsed.error = {FaultProblem::unknown_key, entry.line, entry};
      return parsed;
    }
    const FaultKeyRow& row = fault_key_row(entry.key);
    FaultProblem problem = FaultProblem::none;
    std::uint32_t number = 0;
    switch (row.kind) {
      case ValueKind::number:
        problem = read_decimal(entry.value, row.low, row.high, number);
        break;
      case ValueKind::none:
        if (entry.has_value) problem = FaultProblem::value_not_allowed;
        break;
      case ValueKind::text:
        // Any text, the empty one included; a bare key is an empty line, so that an editor
        // that strips the space at the end of "stdout " changes nothing.
        break;
    }
    if (problem != FaultProblem::none) {
      parsed.error = {problem, entry.line, entry};
      return parsed;
    }
    switch (entry.key) {
      case FaultKey::status:
        parsed.fault.status = static_cast<int>(number);
        break;
      case FaultKey::delay:
        parsed.fault.delay = number;
        break;
      case FaultKey::hang:
        parsed.fault.hang = true;
        break;
      case FaultKey::once:
        parsed.fault.once = true;
        break;
      case FaultKey::stdout_line:
      case FaultKey::stderr_line:
      case FaultKey::unknown:
        break;
    }
  }
  return parsed;
}

namespace {

void add_number(std::uint64_t value, TextSink& out) {
  char digits[24];
  out.add({digits, format_decimal(value, digits)});
}

// "0 to 255"
void add_range(const FaultKeyRow& row, TextSink& out) {
  add_number(row.low, out);
  out.add(" to ");
  add_number(row.high, out);
}

// "status, stdout, stderr, delay, hang and once"
void add_key_names(TextSink& out) {
  constexpr std::size_t kCount = std::size(kFaultKeys);
  for (std::size_t i = 0; i < kCount; ++i) {
    if (i != 0) out.add(i + 1 == kCount ? " and " : ", ");
    out.add(kFaultKeys[i].name);
  }
}

}  // namespace

void describe_fault_problem(const FaultFileError& error, std::string_view system_message,
                            TextSink& out) {
  const FaultEntry& entry = error.entry;
  if (error.line != 0) {
    out.add(":");
    add_number(error.line, out);
  }
  out.add(": ");
  switch (error.problem) {
    case FaultProblem::unreadable:
      out.add("cannot be read: ");
      out.add(system_message);
      break;
    case FaultProblem::too_large:
      out.add("larger than ");
      add_number(kMaxFaultFileSize / 1024, out);
      out.add(" KiB");
      break;
    case FaultProblem::unknown_key:
      out.add("unknown key ");
      render_word(entry.key_text, out);
      out.add(" (the keys are ");
      add_key_names(out);
      out.add(")");
      break;
    case FaultProblem::not_decimal:
      out.add(entry.key_text);
      out.add(" takes a decimal number from ");
      add_range(fault_key_row(entry.key), out);
      if (entry.has_value) {
        out.add(", not ");
        render_word(entry.value, out);
      }
      break;
    case FaultProblem::out_of_range:
      out.add(entry.key_text);
      out.add(" ");
      out.add(entry.value);
      out.add(" is out of range (");
      add_range(fault_key_row(entry.key), out);
      out.add(")");
      break;
    case FaultProblem::value_not_allowed:
      out.add(entry.key_text);
      out.add(" takes no value, found ");
      render_word(entry.value, out);
      break;
    case FaultProblem::none:
      // A usable file has nothing to describe.
      break;
  }
}

}  // namespace stub_vop
