// The one reading of the handshake directory's variable, and of the file that stands in for it
// beside the program.
#include "handshake/handshake.hpp"

#include "platform/platform.hpp"
#include "text/utf8.hpp"

namespace stub_vop {
namespace {

// Read on first use, at most once per run: every run reads it for the call log and the fault
// file, and `poll` then needs it again. Its state starts at a value other than zero, which
// places it among the program's initialized data, on a page that every run touches anyway,
// instead of on a page of zeros of its own: one page fault fewer for every run.
struct Variable {
  enum class State : unsigned char { unread = 1, unset, set } state = State::unread;
  bool beside_program = false;
  std::string_view value;
};
constinit Variable variable;

// What the file beside the program holds: touched only by a run that finds it.
char beside_value[platform::kMaxPath];

// The file's content, without one final line end, as the variable's value would be: nullopt
// when there is no such file or what it holds could not be a value.
std::optional<std::string_view> read_beside_program() {
  platform::FileRead read;
  // A file as long as the room is cut, and no path is that long.
  if (!platform::read_beside_program(kDirectoryFileName, beside_value, read).ok() ||
      read.size == sizeof(beside_value)) {
    return std::nullopt;
  }
  std::string_view value(beside_value, read.size);
  if (value.ends_with('\n')) value.remove_suffix(1);
  if (value.ends_with('\r')) value.remove_suffix(1);
  if (value.find('\0') != std::string_view::npos || !is_valid_utf8(value)) return std::nullopt;
  return value;
}

}  // namespace

std::optional<std::string_view> named_directory() {
  if (variable.state == Variable::State::unread) {
    const platform::EnvironmentValue found = platform::look_up_environment(kDirectoryVariable);
    std::optional<std::string_view> value;
    if (found.state == platform::EnvironmentValue::State::text) value = found.bytes;
    // Only an environment without the variable at all looks beside the program: one that a
    // client made for itself, which dropped it.
    if (found.state == platform::EnvironmentValue::State::absent) {
      value = read_beside_program();
      variable.beside_program = value.has_value();
    }
    variable.state = value ? Variable::State::set : Variable::State::unset;
    variable.value = value.value_or(std::string_view{});
  }
  if (variable.state != Variable::State::set || variable.value.empty()) return std::nullopt;
  return variable.value;
}

bool directory_beside_program() {
  (void)named_directory();
  return variable.beside_program;
}

}  // namespace stub_vop
