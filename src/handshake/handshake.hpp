// The handshake room: the directory that a test shares with the program, and what lives in it:
// the event handshake's marker files, with the fired record's policy (record.cpp), the call
// log (call_log.hpp) and the fault files (fault.hpp, fault_file.hpp). The directory is named
// by one environment variable, read once per run in directory.cpp.
#pragma once

#include <optional>
#include <string_view>

#include "platform/platform.hpp"
#include "platform/scratch.hpp"

namespace stub_vop {

// The directory that the test named: the variable's value when it is set, not empty and text.
// It is one value with two uses. The call log and the fault files are looked for only there, so
// that a stray file in whatever directory the program runs in changes nothing; the event
// handshake also works without it, in the current directory (an empty path):
// named_directory().value_or("").
//
// A run whose environment lacks the variable altogether (a client that gave it an environment of
// its own) takes the value from the file kDirectoryFileName in the directory of the path it was
// started by, where there is one: what the file holds, less one final line end, by the same
// rules. A test that places a copy or a link of the program in a directory of its own, with
// that file beside it, sees such runs too. Without the file nothing changes.
std::optional<std::string_view> named_directory();
// The variable, by its name.
inline constexpr const char* kDirectoryVariable = "STUB_VOP_DIR";
inline constexpr std::string_view kDirectoryFileName = "stub-vop.dir";
// True when the directory came from that file.
bool directory_beside_program();

// The event handshake's fired record `name` in `directory`, at `path`, created with `content` whole
// or not at all and only where nothing is yet, never through an existing entry or link, so that of
// several polls racing on one arming exactly one announces the event. False means that no file is
// at `path` from this call (another poll's may be). On true, what the creation still holds is in
// `held`, which the caller lets go only after it has announced the event, so that no other system
// call comes between the record's appearing and the announcement.
struct HeldRecord {
  // The buffer of the temporary's path, which its removal reads as it is let go.
  scratch::Lease temporary_path{scratch::Use::record_temporary};
  platform::Temporary temporary;
};
bool create_record(std::string_view directory, std::string_view name, const char* path,
                   std::string_view content, HeldRecord& held);

}  // namespace stub_vop
