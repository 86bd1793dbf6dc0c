// The platform room: the one interface between the program and its operating system, its
// implementations for POSIX systems (platform_posix.cpp) and Windows (platform_windows.cpp),
// the write loop below them, paths and durations. Only this room includes system headers;
// everything above it is portable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "platform/duration.hpp"
#include "platform/io.hpp"
#include "platform/result.hpp"

namespace stub_vop::platform {

// Makes the process safe to run the services in: a vanished reader must make a write fail
// rather than end the process, and no standard stream may be left closed for a later open to
// take over.
void start_process();

enum class Stream { output, error };

IoResult write_stream(Stream stream, const char* bytes, std::size_t size);

// The two streams as the write loop takes them.
inline constexpr Sink kStandardOutput{[](void*, const char* bytes, std::size_t size) {
                                        return write_stream(Stream::output, bytes, size);
                                      },
                                      nullptr};
inline constexpr Sink kStandardError{[](void*, const char* bytes, std::size_t size) {
                                       return write_stream(Stream::error, bytes, size);
                                     },
                                     nullptr};

// One read of standard input. End of input (a closed pipe, a missing stream) is ok with a
// count of 0.
IoResult read_input(char* bytes, std::size_t size);

// True when a read of standard input would not wait: something came, or its end did, or there
// is no telling.
bool input_ready();

// Blocks the thread for the duration, without using the processor.
void pause_thread(Duration duration);

[[noreturn]] void exit_process(int status);

// The signals a run may end by, as a process killed or crashed ends.
enum class Signal {
  hangup,
  interrupt,
  quit,
  illegal_instruction,
  abort,
  bus_error,
  arithmetic,
  kill,
  user1,
  segmentation,
  user2,
  broken_pipe,
  alarm,
  terminate,
};

// Ends the process as the signal does when nothing catches it, so that the parent sees a
// process ended by that signal. On POSIX systems the signal's default action does it, and no
// core file is written anywhere; on Windows the process ends with the status that a process
// ended that way gets.
[[noreturn]] void end_by_signal(Signal signal);

// The platform's message for an error code, as the system gives it; returns its length.
std::size_t describe_error(int code, std::span<char> out);

// What the environment holds under a name. The view stays valid for the rest of the process,
// whatever is read after it.
struct EnvironmentValue {
  enum class State : unsigned char { absent, text, not_text } state = State::absent;
  // The value when it is there: its bytes on POSIX systems; on Windows its UTF-8 form, with
  // U+FFFD in place of each unpaired surrogate when it is not text.
  std::string_view bytes;
};
EnvironmentValue look_up_environment(const char* name);

// The variable's value when it is set and valid UTF-8.
inline std::optional<std::string_view> read_environment(const char* name) {
  const EnvironmentValue found = look_up_environment(name);
  if (found.state != EnvironmentValue::State::text) return std::nullopt;
  return found.bytes;
}

// The current directory as the system gives it, written into `out` (its bytes on POSIX
// systems; its UTF-8 form on Windows, with U+FFFD in place of each unpaired surrogate); nullopt
// when the system cannot tell it (it was removed, or it does not fit).
std::optional<std::string_view> working_directory(std::span<char> out);

// The separators a path may use, and the one that a path join inserts. Inline: every run with a
// handshake directory joins its paths with them.
#ifdef _WIN32
inline bool is_path_separator(char c) {
  return c == '\\' || c == '/';
}
inline char path_separator() {
  return '\\';
}
#else
inline bool is_path_separator(char c) {
  return c == '/';
}
inline char path_separator() {
  return '/';
}
#endif

// Longest path handed to the file system, terminating NUL included; longer ones cannot name
// anything on any of the supported systems.
inline constexpr std::size_t kMaxPath = 32768;

// True when the metadata query for the path, following links, succeeds.
bool path_exists(const char* path);

// The steps of the fired record's creation, whose policy (and the temporary's name) is
// handshake/record.cpp's. A temporary is a file of this run's own that the record's content
// goes into before the record's name is given to it.
struct Temporary {
  std::intptr_t handle = -1;
  // Its name, for a named one; the policy owns the text, which outlives the temporary.
  const char* path = nullptr;
};

enum class Opened { done, exists, unsupported, failed };

// A temporary with no name at all, on the file system of `directory` (empty: the current
// directory), where the system has such files: whatever ends the process, it leaves nothing
// behind.
Opened open_unnamed_temporary(std::string_view directory, Temporary& out);
// A temporary created at `path`, never over anything there (`exists`); while it is open,
// remove_unless_held in other runs leaves it alone.
Opened open_named_temporary(const char* path, Temporary& out);
// Puts every byte of `content` into the temporary.
SystemResult write_temporary(const Temporary& temporary, std::string_view content);
// The names that the temporary's file has, as the system counts them.
std::size_t link_count(const Temporary& temporary);

enum class Linked { made, taken, failed, unsupported };

// Gives the temporary's file the name `path` as well, never in place of anything there
// (`taken`); `unsupported` where the file system cannot give a file a second name.
Linked link_temporary(const Temporary& temporary, const char* path);
// Closes the temporary and removes its name, if it has one; the file stays under any name a
// link gave it.
void close_temporary(Temporary& temporary);

// For a file system with no links at all: creates the file with `content` by the platform's own
// exclusive means, never replacing anything, through a temporary at `temporary_path` where it
// needs one. False, with nothing left behind, when that fails.
bool create_without_links(const char* path, const char* temporary_path, std::string_view content);

// Calls `see` with the name of every entry of `directory` (empty: the current directory), in
// no particular order; nothing when it cannot be read.
void list_directory(std::string_view directory, void (*see)(void* context, std::string_view name),
                    void* context);
// Removes the regular file at `path` unless a live run holds it as its own temporary or taken
// file (see open_named_temporary).
void remove_unless_held(const char* path);

// A file opened for appending, or none.
struct AppendFile {
  std::intptr_t handle = -1;
  bool is_open() const { return handle != -1; }
};

// Opens an existing regular file for appending only: never creating it, never through a link
// at `path`, never blocking, not inherited by children. Anything else at the path (nothing, a
// link, a fifo, a device, a directory) gives no file.
AppendFile open_for_append(const char* path);
// Takes the file's append lock, waiting for the run that holds it: the look at the file's end
// and the append that follows are one step for every other appender. Held until close_file or
// the end of the process, so a killed run never keeps it. Taken only once the line is ready,
// never while the run waits for anything else; where the file system has no locks, the append
// goes on unlocked.
void lock_for_append(AppendFile file);
// True when the file is empty or ends in a line feed, or when that cannot be told.
bool ends_with_line_feed(AppendFile file);

// What is at a path, looked at without following a link.
enum class EntryKind { nothing, directory, regular_file, link, other };

SystemResult look_at(const char* path, EntryKind& kind);
// Makes a directory at `path`; fails where anything is there already.
SystemResult make_directory(const char* path);
// Opens the regular file at `path` for reading and appending, creating it empty where nothing
// is, not inherited by children. A link is never followed and nothing else is opened at all:
// then `kind` says what is there and `out` stays closed.
SystemResult open_or_create(const char* path, AppendFile& out, EntryKind& kind);

// What an open file is now.
struct FileState {
  EntryKind kind;
  std::uint64_t size;
  std::uint64_t links;  // the names it has, as the system counts them
};
SystemResult file_state(AppendFile file, FileState& out);
// Appends the bytes with one system write where the system takes them whole, so that writers
// appending at the same time never interleave. A write that takes nothing is the disk's being
// full.
SystemResult append(AppendFile file, std::string_view bytes);
void close_file(AppendFile file);

// What reading a whole small file gave.
struct FileRead {
  enum class Status { read, absent, failed } status;
  std::size_t size;        // bytes read, when read; at most the room given
  SystemResult failure{};  // the step that failed, when failed
  // What tells this file apart from another put at its path, or this one written again: its
  // device, its number there, its size and the time its content was last written, mixed.
  // Nothing else that can change about a file (its mode, owner, other names, times of access)
  // makes it another file.
  std::uint64_t identity = 0;
};

// Folds one more part of a file's identity into `value` (see FileRead), the same way on every
// platform.
constexpr std::uint64_t mix_identity(std::uint64_t value, std::uint64_t part) {
  value ^= part + 0x9E3779B97F4A7C15ull + (value << 6) + (value >> 2);
  return value * 0xBF58476D1CE4E5B9ull;
}

// Reads a regular file, following links, into `out` until its end or until `out` is full.
// Anything else at the path (nothing, a dangling link, a directory, a fifo, a device) is absent
// and is never opened, so that looking has no effect on whatever waits at the other end. A
// regular file that cannot be opened or read has failed.
FileRead read_regular_file(const char* path, std::span<char> out);
// Longest path of a file beside the program, terminating NUL included; a program in a directory
// with a longer path has nothing beside it.
inline constexpr std::size_t kMaxBesidePath = 1024;
// Reads the file `name` in the directory of the path that the program was started by (a link's
// own directory, not its target's) as read_regular_file does, except that it is opened without
// a look first: one failed system call when there is none, and no other to find the path on
// Linux and macOS. Absent where the system does not tell that path (the portable POSIX build).
FileRead read_beside_program(std::string_view name, std::span<char> out);
// A number that no other run, live or dead, is likely to have drawn.
std::uint64_t unique_number();

// This process's id, as other processes name it.
std::uint64_t process_id();
// The number that names the pid namespace that id belongs to, where the system has them and
// tells it (Linux); 0 elsewhere. Processes in another namespace know this process by another id.
std::uint64_t pid_namespace();

// The file that tells other processes that this run is alive, for as long as it lives: created
// at `path` with `content`, already held, so that it is never seen at its name without its
// content or unheld while the run lives. On POSIX systems it is held under an exclusive `flock`
// until the process ends, however it ends; where the system has files without a name it appears
// at its name in one link, else it is written as the named temporary `temporary_path` and
// renamed. On Windows the system deletes it when the process ends, however it ends. False, with
// nothing left at `path`, when it cannot be made.
bool publish_run_file(std::string_view directory, const char* path, const char* temporary_path,
                      std::string_view content);
// Removes the file published above, when the run ends by itself; only what is safe in a signal
// handler.
void withdraw_run_file();

// What a run does when asked to end (SIGTERM, SIGINT, SIGHUP; on Windows Ctrl+C and Ctrl+Break)
// while it waits. Nothing is installed unless a run asks.
struct Termination {
  enum class Kind { ignore, end } kind = Kind::ignore;
  // For `end`: called once, only while the run waits (in pause_thread or a read of its input),
  // never while it writes; it may only write to the streams and end the process, as a signal
  // handler may.
  void (*end)() = nullptr;
};
void handle_termination(Termination how);

// A bound on how long the run may go on waiting, from now. Once it has passed, `end` is called
// as the run waits (in pause_thread or a read of its input), or at once if it waits then, never
// while it writes; like Termination's end, it may only write to the streams and end the
// process. Called at most once a run.
void limit_waiting(Duration limit, void (*end)());

}  // namespace stub_vop::platform
