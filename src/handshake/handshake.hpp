// The handshake room: the directory that a test shares with the program, and what lives in it
// (the event handshake's marker files and the call log). The directory is named by one
// environment variable, read once per run; its two uses take it by two rules, side by side in
// directory.cpp.
#pragma once

#include <optional>
#include <string_view>

namespace stub_vop {

// The directory of the event handshake: the variable's value, or the current directory (an
// empty path) when it is unset, empty or not text.
std::string_view event_directory();

// The directory of what a test must ask for to get (the call log): only a value that names a
// directory, never the current-directory fallback.
std::optional<std::string_view> explicit_directory();

}  // namespace stub_vop
