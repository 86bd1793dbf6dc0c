// The one reading of the handshake directory's variable.
#include "handshake/handshake.hpp"

#include "platform/platform.hpp"

namespace stub_vop {
namespace {

// Read on first use, at most once per run: every run reads it for the call log and the fault
// file, and `poll` then needs it again. Constant-initialized, so that a run that never reads it
// touches none of it.
constinit bool variable_read = false;
constinit std::optional<std::string_view> variable;

}  // namespace

std::optional<std::string_view> named_directory() {
  if (!variable_read) {
    variable = platform::read_environment("STUB_VOP_DIR");
    variable_read = true;
  }
  if (!variable || variable->empty()) return std::nullopt;
  return variable;
}

}  // namespace stub_vop
