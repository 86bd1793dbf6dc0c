// Reading the companion's argument list.
#include "check/options.hpp"

#include "text/decimal.hpp"

namespace stub_vop::check {
namespace {

// A number of the options: decimal digits, no sign, no space.
constexpr std::size_t kNumberDigits = 18;

}  // namespace

bool read_options(const ArgList& words, Options& out, std::string_view& mistake) {
  out = {};
  bool have_path = false;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string_view word = words[i];
    // The option's value, the next word.
    auto value = [&](std::string_view& taken) {
      if (i + 1 == words.size()) return false;
      taken = words[++i];
      return true;
    };
    std::string_view taken;
    mistake = word;
    if (word == "--fault") {
      if (have_path || !value(taken)) return false;
      out.mode = Options::Mode::fault;
      out.path = taken;
      have_path = true;
    } else if (word == "--end") {
      out.end = true;
    } else if (word == "--grace") {
      if (!value(taken)) return false;
      const std::optional<std::uint64_t> number = read_decimal(taken, kNumberDigits);
      if (!number) return false;
      out.grace_ms = *number;
    } else if (word == "--allow") {
      if (!value(taken)) return false;
      bool known = false;
      for (std::size_t kind = 0; kind < kKinds; ++kind) {
        if (kKindNames[kind] == taken) out.allowed[kind] = known = true;
      }
      if (!known) {
        mistake = taken;
        return false;
      }
    } else if (word == "--own") {
      if (!value(taken)) return false;
      const std::optional<std::uint64_t> number = read_decimal(taken, kNumberDigits);
      if (!number || out.own_count == Options::kMaxOwn) return false;
      out.own[out.own_count++] = *number;
    } else if (word == "--may-go-unused") {
      out.may_go_unused = true;
    } else if (word == "--command") {
      if (!value(taken)) return false;
      out.command = taken;
    } else if (word.starts_with("-") || have_path) {
      return false;
    } else {
      out.path = word;
      have_path = true;
    }
  }
  mistake = {};
  if (!have_path || out.path.empty()) return false;
  // Each mode's options belong to it alone.
  const bool judging_options = out.end || out.own_count != 0 || out.grace_ms != Options{}.grace_ms;
  bool any_allowed = false;
  for (const bool allowed : out.allowed) any_allowed = any_allowed || allowed;
  if (out.mode == Options::Mode::fault) return !judging_options && !any_allowed;
  return !out.may_go_unused && out.command.empty();
}

}  // namespace stub_vop::check
