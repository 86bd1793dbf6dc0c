// What the companion program (src/check) asks of the system beyond what a run does: a file's
// facts and its bytes under a shared lock, whether a run's file is still held by its run, the
// processes of live runs and their ending, and the clocks. Apart from platform.hpp, in files of
// their own (survey_posix.cpp, survey_windows.cpp), so that the program links none of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "platform/platform.hpp"
#include "platform/result.hpp"

namespace stub_vop::platform {

// What a file is beside its kind: its size, the file itself (its device and its number there,
// mixed: another file put at its path has another) and the time of its last write.
struct FileFacts {
  EntryKind kind = EntryKind::nothing;
  std::uint64_t size = 0;
  std::uint64_t identity = 0;
  std::int64_t written_ms = 0;  // milliseconds since 1970
};

// Looks at what is at `path` without following a link; `kind` nothing where nothing is.
Result look_at_file(const char* path, FileFacts& out);

// Opens the regular file at `path` for reading, never through a link and never anything else
// (then `kind` says what is there and `out` stays closed), not inherited by children.
Result open_to_read(const char* path, File& out, EntryKind& kind);
Result facts_of(const File& file, FileFacts& out);
// Reads from `offset` as much as comes, up to the room given; `got` is 0 at the end.
Result read_at(const File& file, std::uint64_t offset, std::span<char> out, std::size_t& got);

// A lock shared with other readers, tried without waiting and held until the file closes:
// `taken` false where a writer holds the file (an appending run, or a live run its own file).
// Unsupported where this file system has no locks.
Result try_shared_lock(const File& file, bool& taken);

// What a run's file (live_run.hpp) says of its run: alive, ended (its file is left, unheld), or
// gone (no file). No telling where the file cannot be opened or its lock cannot be read here:
// the result says why. On Windows a file that is there is a live run.
enum class RunFileState { alive, ended, gone };
Result look_at_run_file(const char* path, RunFileState& state);

// A process to end: its handle, which names it for good where the system has one (a pidfd on
// Linux, a process handle on Windows) and closes as this goes, else its pid alone.
struct Process {
  File handle;
  std::uint64_t pid = 0;
};
// Opens the process `pid` of this process's own pid namespace; absent when there is none.
Result open_process(std::uint64_t pid, Process& out);
// Asks the process to end (SIGTERM), or forces it (SIGKILL). On Windows both end it at once,
// as TerminateProcess does: no request reaches a process on another console.
enum class Ending { ask, force };
Result end_process(const Process& process, Ending how);
// Whether a request to end comes before the force here: false on Windows.
bool asks_before_forcing();

// The time of day in milliseconds since 1970, and a clock for intervals that never goes back.
std::int64_t clock_ms();
std::int64_t monotonic_ms();

// Puts `content` at `path` whole, replacing what is there, through a file at `temporary_path`.
Result replace_file(const char* path, const char* temporary_path, std::string_view content);

}  // namespace stub_vop::platform
