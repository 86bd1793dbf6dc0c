// The one conversion of a path into the UTF-16 that Windows takes, for the Windows files of the
// platform room (platform_windows.cpp, survey_windows.cpp).
#pragma once

namespace stub_vop::platform {

// `path` in UTF-16 in buffer `which` (0 or 1: a step that needs two paths at once uses both),
// or nullptr when it is not text or too long. The buffers are the platform's own and stay valid
// until the next conversion into the same one.
const wchar_t* widen(const char* path, int which = 0);

}  // namespace stub_vop::platform
