// The one reading of the handshake directory's variable, and the two rules that its uses take
// it by.
#include "handshake/handshake.hpp"

#include "platform/platform.hpp"

namespace stub_vop {
namespace {

// Read on first use, at most once per run: every run reads it for the call log, and `poll`
// then needs it again.
const std::optional<std::string_view>& variable() {
  static bool read = false;
  static std::optional<std::string_view> value;
  if (!read) {
    value = platform::read_environment("STUB_VOP_DIR");
    read = true;
  }
  return value;
}

}  // namespace

std::string_view event_directory() {
  // The handshake works without any setting: a test that arms it in the directory the program
  // runs in needs no variable.
  return variable().value_or(std::string_view{});
}

std::optional<std::string_view> explicit_directory() {
  // Writing is opt-in: a stray file in whatever directory the program runs in is never touched.
  const std::optional<std::string_view>& value = variable();
  if (!value || value->empty()) return std::nullopt;
  return value;
}

}  // namespace stub_vop
