// The one interface between the program and its operating system. Everything above it is
// portable; platform_posix.cpp implements it for Linux and other POSIX systems, and a
// Windows implementation sits beside it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "console/duration.hpp"
#include "console/io.hpp"

namespace stub_vop::platform {

// Makes the process safe to run the services in: a vanished reader must make a write fail
// rather than end the process, and no standard stream may be left closed for a later open to
// take over.
void start_process();

enum class Stream { output, error };

IoResult write_stream(Stream stream, const char* bytes, std::size_t size);

// One read of standard input. End of input (a closed pipe, a missing stream) is ok with a
// count of 0.
IoResult read_input(char* bytes, std::size_t size);

// Blocks the thread for the duration, without using the processor.
void sleep(Duration duration);

[[noreturn]] void exit_process(int status);

// The platform's message for an error code, as the system gives it; returns its length.
std::size_t describe_error(int code, std::span<char> out);

// The variable's value when it is set and valid UTF-8.
std::optional<std::string_view> read_environment(const char* name);

bool is_path_separator(char c);
// The separator that a path join inserts.
char path_separator();
// Longest path handed to the file system, terminating NUL included; longer ones cannot name
// anything on any of the supported systems.
inline constexpr std::size_t kMaxPath = 32768;

// True when the metadata query for the path, following links, succeeds.
bool path_exists(const char* path);

// Creates the file whole or not at all, never through an existing entry or link: `content` is
// written under a name of the process's own and then linked into place. False means that no
// file is at `path` from this call (another poll's may be). On true, what the creation still
// holds is let go by release_record, which the caller runs only after it has announced the
// record, so that no other system call comes between the record's appearing and the
// announcement.
bool create_record(const char* path, std::string_view content);
void release_record();

// A file opened for appending, or none.
struct AppendFile {
  std::intptr_t handle = -1;
  bool is_open() const { return handle != -1; }
};

// Opens an existing regular file for appending only: never creating it, never through a link
// at `path`, never blocking, not inherited by children. Anything else at the path (nothing, a
// link, a fifo, a device, a directory) gives no file.
AppendFile open_for_append(const char* path);
// True when the file is empty or ends in a line feed, or when that cannot be told.
bool ends_with_line_feed(AppendFile file);
// Appends the bytes with one system write where the system takes them whole, so that writers
// appending at the same time never interleave; failures are ignored.
void append(AppendFile file, std::string_view bytes);
void close_file(AppendFile file);

}  // namespace stub_vop::platform
