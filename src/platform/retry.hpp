// The one retry of a system call that the system broke off, for the platform files: on POSIX
// systems a call that a signal interrupted, on Windows a read or a write of a standard stream
// that the system aborted (as a console does for Ctrl+C). Everything above takes a call's
// outcome as final.
#pragma once

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <errno.h>
#endif

namespace stub_vop::platform {

#ifdef _WIN32
// Repeats a call that returns a BOOL for as long as the system aborts it; any other outcome is
// the call's.
template <typename Call>
BOOL retry_aborted(Call call) {
  for (;;) {
    if (call()) return TRUE;
    if (GetLastError() != ERROR_OPERATION_ABORTED) return FALSE;
  }
}
#else
// Repeats a system call for as long as a signal interrupts it; any other outcome is the call's.
template <typename Call>
auto retry_interrupted(Call call) {
  for (;;) {
    const auto result = call();
    if (result != -1 || errno != EINTR) return result;
  }
}
#endif

}  // namespace stub_vop::platform
