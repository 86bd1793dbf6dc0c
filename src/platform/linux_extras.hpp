// What Linux has beyond every POSIX system, for the POSIX platform file to use where it is had:
// unnamed temporary files and their linking through /proc, the kernel's directory records,
// random numbers without a file, a sleep on the monotonic clock, a process that leaves no
// core, the path the program was started by and the working directory without the C library's
// heap. Each step says when it is not had here, and the
// caller then takes the way that every POSIX system has. Built from linux_extras.cpp on Linux;
// elsewhere, or with STUB_VOP_LINUX_EXTRAS off (the linux-portable preset, which runs the whole
// suite over the portable ways), every step is not had.
#pragma once

#include <errno.h>
#include <time.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace stub_vop::platform::linux_extras {

#if STUB_VOP_LINUX_EXTRAS
inline constexpr bool kHad = true;

// A file open for writing with no name at all, on the file system of the directory `path`; -1
// with errno, EOPNOTSUPP where the file system or the kernel has no such files.
int open_unnamed(const char* path);
// Gives the unnamed file `fd` the name `path`: 0, or the error (ENOENT where it cannot be done
// here at all).
int link_unnamed(int fd, const char* path);
// Calls `see` with every entry's name of the open directory `fd`, without the C library's
// heap; false when the kernel's records cannot be read here.
bool list_entries(int fd, void (*see)(void* context, std::string_view name), void* context);
// Random bits without opening anything; false where none are had.
bool random_number(std::uint64_t& value);
// Sleeps on the monotonic clock, leaving in `remaining` what is left: 0 when the time is up,
// EINTR when interrupted, another error where the clock cannot be slept on.
int sleep_monotonic(timespec& remaining);
// Keeps the process from writing a core anywhere, the system's crash handler included.
void refuse_core();
// The path that the program was started by, as the kernel handed it over; nullptr where it
// did not.
const char* started_path();
// Writes the working directory into `out`, NUL-terminated, without the C library's getcwd,
// which brings its heap along: its length, or -1 where the kernel does not tell it.
long working_directory(char* out, std::size_t size);
// The number that names the process's pid namespace (its inode under /proc/self/ns), or 0
// where /proc does not tell it.
std::uint64_t pid_namespace();
#else
inline constexpr bool kHad = false;

inline int open_unnamed(const char*) {
  return -1;
}
inline int link_unnamed(int, const char*) {
  return ENOENT;
}
inline bool list_entries(int, void (*)(void*, std::string_view), void*) {
  return false;
}
inline bool random_number(std::uint64_t&) {
  return false;
}
inline int sleep_monotonic(timespec&) {
  return -1;
}
inline void refuse_core() {}
inline const char* started_path() {
  return nullptr;
}
inline long working_directory(char*, std::size_t) {
  return -1;
}
inline std::uint64_t pid_namespace() {
  return 0;
}
#endif

}  // namespace stub_vop::platform::linux_extras
