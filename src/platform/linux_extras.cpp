// The Linux extras of the POSIX platform file (linux_extras.hpp).
#include "platform/linux_extras.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sys/auxv.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>

#include "platform/retry.hpp"
#include "text/decimal.hpp"

namespace stub_vop::platform::linux_extras {

int open_unnamed(const char* path) {
#ifdef O_TMPFILE
  const int fd = open(path, O_TMPFILE | O_WRONLY | O_CLOEXEC | O_NOCTTY, 0666);
  // Older kernels take O_TMPFILE for O_DIRECTORY and refuse to write a directory.
  if (fd < 0 && (errno == EISDIR || errno == EINVAL || errno == ENOSYS)) errno = EOPNOTSUPP;
  return fd;
#else
  (void)path;
  errno = EOPNOTSUPP;
  return -1;
#endif
}

int link_unnamed(int fd, const char* path) {
  char proc_path[48] = "/proc/self/fd/";
  proc_path[14 + format_decimal(static_cast<unsigned long long>(fd), proc_path + 14)] = '\0';
  int error = linkat(AT_FDCWD, proc_path, AT_FDCWD, path, AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
  // Without /proc, the descriptor itself may be linked where the process is allowed to.
  if (error == ENOENT) error = linkat(fd, "", AT_FDCWD, path, AT_EMPTY_PATH) == 0 ? 0 : errno;
  return error;
}

bool list_entries(int fd, void (*see)(void*, std::string_view), void* context) {
  alignas(8) static char records[8192];
  for (;;) {
    const long got =
        retry_interrupted([&] { return syscall(SYS_getdents64, fd, records, sizeof(records)); });
    if (got < 0 && errno == ENOSYS) return false;
    if (got <= 0) return true;
    for (long at = 0; at < got;) {
      // d_ino (8), d_off (8), d_reclen (2), d_type (1), then the name and its NUL.
      unsigned short length;
      std::memcpy(&length, records + at + 16, sizeof(length));
      see(context, std::string_view(records + at + 19));
      at += length;
    }
  }
}

bool random_number(std::uint64_t& value) {
  return getrandom(&value, sizeof(value), GRND_NONBLOCK) == static_cast<ssize_t>(sizeof(value));
}

int sleep_monotonic(timespec& remaining) {
  return clock_nanosleep(CLOCK_MONOTONIC, 0, &remaining, &remaining);
}

void refuse_core() {
  (void)prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

const char* started_path() {
  // The path given to execve, relative to the directory the process started in (which the
  // program never leaves); read from the start-up data, with no system call.
  return reinterpret_cast<const char*>(getauxval(AT_EXECFN));
}

long working_directory(char* out, std::size_t size) {
  const long got = syscall(SYS_getcwd, out, size);
  if (got < 0) return -1;
  // A directory that cannot be reached from the root (another mount namespace's) comes back
  // marked, not as a path.
  if (got < 2 || out[0] != '/') {
    errno = ENOENT;
    return -1;
  }
  return got - 1;
}

std::uint64_t pid_namespace() {
  struct stat info;
  if (stat("/proc/self/ns/pid", &info) != 0) return 0;
  return static_cast<std::uint64_t>(info.st_ino);
}

}  // namespace stub_vop::platform::linux_extras
