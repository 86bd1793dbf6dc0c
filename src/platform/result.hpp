// What a step of the platform did: done, or the system's error code and the call that gave it,
// so that a caller can say which step failed and why.
#pragma once

namespace stub_vop::platform {

struct [[nodiscard]] SystemResult {
  int code = 0;                // the platform's error code; 0 when the step was done
  const char* call = nullptr;  // the system call that failed, by the system's name for it

  constexpr bool ok() const { return code == 0; }
};

}  // namespace stub_vop::platform
