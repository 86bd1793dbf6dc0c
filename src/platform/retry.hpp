// The one retry of a POSIX system call that a signal interrupted, for the POSIX platform files.
#pragma once

#include <errno.h>

namespace stub_vop::platform {

// Repeats a system call for as long as a signal interrupts it; any other outcome is the call's.
template <typename Call>
auto retry_interrupted(Call call) {
  for (;;) {
    const auto result = call();
    if (result != -1 || errno != EINTR) return result;
  }
}

}  // namespace stub_vop::platform
