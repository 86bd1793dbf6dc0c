// The platform room: the one interface between the program and its operating system, its
// implementations for POSIX systems (platform_posix.cpp) and Windows (platform_windows.cpp),
// the write loop below them, paths and durations. Only this room includes system headers;
// everything above it is portable.
//
// Its steps are small: each that can fail gives back a Result (result.hpp), and what it makes
// goes into its last parameter; an open file has one owner, File, which closes it. What is made
// of the steps (how a waiting run's file or the fired record is published) is the policy of the
// room that owns it, written once above both platforms.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>

#include "platform/duration.hpp"
#include "platform/io.hpp"
#include "platform/result.hpp"

namespace stub_vop::platform {

// Makes the process safe to run the services in: a vanished reader must make a write fail
// rather than end the process, and no standard stream may be left closed for a later open to
// take over.
void start_process();

enum class Stream { output, error };

// One write to a standard stream; what it took goes into `written`. Absent for a stream that
// does not exist.
Result write_stream(Stream stream, const char* bytes, std::size_t size, std::size_t& written);

// The two streams as the write loop takes them.
inline constexpr Sink kStandardOutput{
    [](void*, const char* bytes, std::size_t size, std::size_t& written) {
      return write_stream(Stream::output, bytes, size, written);
    },
    nullptr};
inline constexpr Sink kStandardError{
    [](void*, const char* bytes, std::size_t size, std::size_t& written) {
      return write_stream(Stream::error, bytes, size, written);
    },
    nullptr};

// One read of standard input; what came goes into `got`, 0 at the end of input (a closed pipe).
// Absent where there is no input stream at all.
Result read_input(char* bytes, std::size_t size, std::size_t& got);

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

// The current directory as the system gives it, written into `out` (its bytes on POSIX
// systems; its UTF-8 form on Windows, with U+FFFD in place of each unpaired surrogate) and
// viewed by `directory`; failed when the system cannot tell it (it was removed, or it does not
// fit).
Result working_directory(std::span<char> out, std::string_view& directory);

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

// Done when the metadata query for the path, following links, succeeds.
Result find_path(const char* path);

// An open file (a descriptor on POSIX systems, a HANDLE on Windows) and its one owner, which
// closes it. A handle kept between two calls at namespace scope is kept bare, as release()
// gives it, and taken back by an owner: an owner there would have every run register its
// destructor at start-up.
class File {
 public:
  using Native = std::intptr_t;
  static constexpr Native kNone = -1;

  constexpr File() = default;
  explicit constexpr File(Native native) : native_(native) {}
  File(File&& other) : native_(other.release()) {}
  File& operator=(File&& other) {
    if (this != &other) {
      (void)close();
      native_ = other.release();
    }
    return *this;
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() { (void)close(); }

  bool is_open() const { return native_ != kNone; }
  Native native() const { return native_; }
  // Gives the handle up, open.
  [[nodiscard]] Native release() {
    const Native native = native_;
    native_ = kNone;
    return native;
  }
  // Leaves the file open for the rest of the process: the system closes it as the process
  // ends, however it ends, and what holds it (a lock, its deletion on close) goes with it.
  void keep_until_exit() { native_ = kNone; }
  // Closes it now: failed where the system says that the close failed.
  Result close() { return is_open() ? close_native(release()) : Result{}; }

 private:
  static Result close_native(Native native);

  Native native_ = kNone;
};

// Takes the name of a temporary (below) away: only what is safe in a signal handler. On
// Windows a temporary goes as its handle closes, however the process ends, and this does
// nothing.
void remove_temporary_name(const char* path);

// A file of this run's own that content goes into before the content's name is given to it,
// and its name, for a named one (the caller owns the text, which outlives it). As it goes, it
// loses that name and closes; the file stays under any name a link gave it.
class Temporary {
 public:
  Temporary() = default;
  Temporary(Temporary&& other)
      : file(std::move(other.file)), path(std::exchange(other.path, nullptr)) {}
  Temporary& operator=(Temporary&& other) {
    if (this != &other) {
      if (file.is_open()) discard();
      file = std::move(other.file);
      path = std::exchange(other.path, nullptr);
    }
    return *this;
  }
  ~Temporary() {
    if (file.is_open()) discard();
  }

  // Takes its name away, where it has one, and closes it.
  void discard();

  File file;
  const char* path = nullptr;
};

// A temporary with no name at all, on the file system of `directory` (empty: the current
// directory), where the system has such files (else unsupported): whatever ends the process,
// it leaves nothing behind.
Result open_unnamed_temporary(std::string_view directory, Temporary& out);
// Who may take a named temporary's name away while this run has it open.
enum class Sharing : unsigned char {
  this_run_only,  // remove_unless_held in other runs leaves it alone
  anyone,         // on Windows others may remove or rename it; on POSIX systems anyone may
};
// A temporary created at `path`, never over anything there (exists).
Result create_temporary(const char* path, Sharing sharing, Temporary& out);
// Holds the open file as this run's own for as long as it is open: an exclusive lock on POSIX
// systems, taken without waiting, which is what remove_unless_held and a reader of a run file
// look for. On Windows a handle's sharing holds the file, and this does nothing.
Result hold_file(const File& file);
// Gives the temporary's file the name `path` as well, never in place of anything there
// (exists); unsupported where the file system cannot give a file a second name.
Result link_temporary(const Temporary& temporary, const char* path);
// Gives the temporary's file the name `path` in place of its own, through the open file where
// the system can; `path` is a name that nothing else takes, as POSIX systems replace what is
// there and Windows never does.
Result rename_temporary(Temporary& temporary, const char* path);

// A file created at `path`, for writing, never over anything there (exists); it stays when
// closed.
Result create_file(const char* path, File& out);
// Whether rename_without_replacing can be done here: Windows has it, POSIX has no portable way.
#ifdef _WIN32
inline constexpr bool kRenamesWithoutReplacing = true;
#else
inline constexpr bool kRenamesWithoutReplacing = false;
#endif
// Gives the file at `from` the name `to`, never in place of anything there (exists).
Result rename_without_replacing(const char* from, const char* to);
Result remove_file(const char* path);

// Calls `see` with the name of every entry of `directory` (empty: the current directory), in
// no particular order; nothing when it cannot be read.
void list_directory(std::string_view directory, void (*see)(void* context, std::string_view name),
                    void* context);
// Removes the regular file at `path` unless a live run holds it as its own temporary or taken
// file (see hold_file and Sharing), as far as it can: a leftover that stays is removed by a
// later run.
void remove_unless_held(const char* path);

// Opens an existing regular file for appending only: never creating it, never through a link
// at `path`, never blocking, not inherited by children. Anything else at the path (nothing, a
// link, a fifo, a device, a directory) is absent, and opens no file.
Result open_for_append(const char* path, File& out);

// The append lock of an open file, taken by lock_for_append and let go as this goes (declared
// after the file, it goes first), as the file closes or as the process ends, however it ends:
// a killed run never keeps it.
class AppendLock {
 public:
  AppendLock() = default;
  AppendLock(const AppendLock&) = delete;
  AppendLock& operator=(const AppendLock&) = delete;
  ~AppendLock() {
    if (file_ != File::kNone) unlock(file_);
  }

 private:
  friend Result lock_for_append(const File& file, AppendLock& lock);
  static void unlock(File::Native file);

  // The file, where its lock is let go before it closes (Windows); POSIX systems let go of it
  // as the file closes.
  File::Native file_ = File::kNone;
};
// Takes the file's append lock, waiting for the run that holds it: the look at the file's end
// and the append that follows are one step for every other appender. Taken only once the line
// is ready, never while the run waits for anything else. Failed where the lock cannot be had
// (a file system without a lock service): the caller must not go on as if it held it.
Result lock_for_append(const File& file, AppendLock& lock);
// The file's last byte, as it is now: absent when the file is empty or its last byte cannot be
// read (a file opened for appending only).
Result last_byte(const File& file, char& last);

// What is at a path, looked at without following a link.
enum class EntryKind { nothing, directory, regular_file, link, other };

Result look_at(const char* path, EntryKind& kind);
// Makes a directory at `path`; fails where anything is there already.
Result make_directory(const char* path);
// Opens the regular file at `path` for reading and appending, creating it empty where nothing
// is, not inherited by children. A link is never followed and nothing else is opened at all:
// then `kind` says what is there and `out` stays closed.
Result open_or_create(const char* path, File& out, EntryKind& kind);

// What an open file is now.
struct FileState {
  EntryKind kind;
  std::uint64_t size;
  std::uint64_t links;  // the names it has, as the system counts them
};
Result file_state(const File& file, FileState& out);
// Appends the bytes with one system write where the system takes them whole, so that writers
// appending at the same time never interleave. A write that takes nothing is the disk's being
// full.
Result append(const File& file, std::string_view bytes);

// What reading a whole small file gave.
struct FileRead {
  std::size_t size = 0;  // bytes read; at most the room given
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
// regular file that cannot be opened or read has failed, and so has a path that cannot be
// looked at for any reason but that nothing is there (a directory on the way that may not be
// searched).
Result read_regular_file(const char* path, std::span<char> out, FileRead& read);
// Longest path of a file beside the program, terminating NUL included; a program in a directory
// with a longer path has nothing beside it.
inline constexpr std::size_t kMaxBesidePath = 1024;
// Reads the file `name` in the directory of the path that the program was started by (a link's
// own directory, not its target's) as read_regular_file does, except that it is opened without
// a look first: one failed system call when there is none, and no other to find the path on
// Linux and macOS. Absent where the system does not tell that path (the portable POSIX build).
Result read_beside_program(std::string_view name, std::span<char> out, FileRead& read);
// A number that no other run, live or dead, is likely to have drawn.
std::uint64_t unique_number();

// This process's id, as other processes name it.
std::uint64_t process_id();
// The number that names the pid namespace that id belongs to, where the system has them and
// tells it (Linux); 0 elsewhere. Processes in another namespace know this process by another id.
std::uint64_t pid_namespace();

// What a run does when asked to end (SIGTERM, SIGINT, SIGHUP; on Windows Ctrl+C and Ctrl+Break)
// while it waits. Nothing is installed unless a run asks.
struct Termination {
  enum class Kind { ignore, end } kind = Kind::ignore;
  // For `end`: called once, while the run waits (in pause_thread or a read of its input), never
  // while a write goes on, unless that write holds the run for more than a second after the
  // request (a reader that reads only once the run has ended): then that write is given up and
  // its stream takes nothing more. It may only make system calls on files, write to the
  // streams and end the process, as a signal handler may.
  void (*end)() = nullptr;
  // For `end`: called in place of the rest of the end when its own writes hold it for another
  // second; it never returns, and may only remove files and end the process, as a signal
  // handler may.
  void (*overdue)() = nullptr;
};
void handle_termination(Termination how);

// A bound on how long the run may go on waiting, from now. Once it has passed, `end` is called
// as the run waits (in pause_thread or a read of its input), or at once if it waits then, never
// while it writes; like Termination's end, it may only write to the streams and end the
// process. Called at most once a run.
void limit_waiting(Duration limit, void (*end)());

}  // namespace stub_vop::platform
