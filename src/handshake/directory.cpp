// The one reading of the handshake directory's variable.
#include "handshake/handshake.hpp"

#include "platform/platform.hpp"

namespace stub_vop {
namespace {

// Read on first use, at most once per run: every run reads it for the call log and the fault
// file, and `poll` then needs it again. Its state starts at a value other than zero, which
// places it among the program's initialized data, on a page that every run touches anyway,
// instead of on a page of zeros of its own: one page fault fewer for every run.
struct Variable {
  enum class State : unsigned char { unread = 1, unset, set } state = State::unread;
  std::string_view value;
};
constinit Variable variable;

}  // namespace

std::optional<std::string_view> named_directory() {
  if (variable.state == Variable::State::unread) {
    const std::optional<std::string_view> value = platform::read_environment("STUB_VOP_DIR");
    variable.state = value ? Variable::State::set : Variable::State::unset;
    variable.value = value.value_or(std::string_view{});
  }
  if (variable.state != Variable::State::set || variable.value.empty()) return std::nullopt;
  return variable.value;
}

}  // namespace stub_vop
