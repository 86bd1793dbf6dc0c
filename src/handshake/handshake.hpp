// The handshake room: the directory that a test shares with the program, and what lives in it:
// the event handshake's marker files, with the fired record's policy (record.cpp), the call
// log (call_log.hpp) and the fault files (fault.hpp, fault_file.hpp). The directory is named
// by one environment variable, read once per run; the event handshake takes it by one rule, the
// call log and the fault files by another, side by side in directory.cpp.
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

// The event handshake's fired record `name` in `directory`, at `path`, created with `content` whole
// or not at all and only where nothing is yet, never through an existing entry or link, so that of
// several polls racing on one arming exactly one announces the event. False means that no file is
// at `path` from this call (another poll's may be). On true, what the creation still holds is let
// go by release_record, which the caller runs only after it has announced the event, so that no
// other system call comes between the record's appearing and the announcement.
bool create_record(std::string_view directory, std::string_view name, const char* path,
                   std::string_view content);
void release_record();

}  // namespace stub_vop
