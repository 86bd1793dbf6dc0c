// The companion's steps on every POSIX system; on Linux, with its extras, a process to end is
// named by a pidfd, which no other process can take over.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#if STUB_VOP_LINUX_EXTRAS
#include <sys/syscall.h>
#endif

#include <algorithm>

#include "platform/retry.hpp"
#include "platform/survey.hpp"

// The time of a file's last write: POSIX.1-2008 names it st_mtim, macOS st_mtimespec.
#ifdef __APPLE__
#define STUB_VOP_WRITTEN st_mtimespec
#else
#define STUB_VOP_WRITTEN st_mtim
#endif

namespace stub_vop::platform {
namespace {

SystemResult failure(const char* call) {
  return {errno, call};
}

EntryKind kind_of(mode_t mode) {
  if (S_ISREG(mode)) return EntryKind::regular_file;
  if (S_ISDIR(mode)) return EntryKind::directory;
  if (S_ISLNK(mode)) return EntryKind::link;
  return EntryKind::other;
}

FileFacts facts_from(const struct stat& info) {
  FileFacts facts;
  facts.kind = kind_of(info.st_mode);
  facts.size = static_cast<std::uint64_t>(info.st_size);
  facts.identity = mix_identity(mix_identity(0, static_cast<std::uint64_t>(info.st_dev)),
                                static_cast<std::uint64_t>(info.st_ino));
  facts.written_ms = static_cast<std::int64_t>(info.STUB_VOP_WRITTEN.tv_sec) * 1000 +
                     info.STUB_VOP_WRITTEN.tv_nsec / 1'000'000;
  return facts;
}

constexpr int kReadFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;

#if STUB_VOP_LINUX_EXTRAS && defined(SYS_pidfd_open) && defined(SYS_pidfd_send_signal)
constexpr bool kPidfds = true;
int open_pidfd(std::uint64_t pid) {
  return static_cast<int>(syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
}
int signal_pidfd(int fd, int number) {
  return static_cast<int>(syscall(SYS_pidfd_send_signal, fd, number, nullptr, 0));
}
#else
constexpr bool kPidfds = false;
int open_pidfd(std::uint64_t) {
  errno = ENOSYS;
  return -1;
}
int signal_pidfd(int, int) {
  errno = ENOSYS;
  return -1;
}
#endif

}  // namespace

SystemResult look_at_file(const char* path, FileFacts& out) {
  struct stat info;
  if (lstat(path, &info) != 0) {
    if (errno != ENOENT && errno != ENOTDIR) return failure("lstat");
    out = {};
    return {};
  }
  out = facts_from(info);
  return {};
}

SystemResult open_to_read(const char* path, ReadHandle& out, EntryKind& kind) {
  // Only a regular file is opened at all, so that whatever waits at a fifo's other end never
  // wakes; the check after the open catches an entry swapped in between.
  FileFacts facts;
  if (const SystemResult looked = look_at_file(path, facts); !looked.ok()) return looked;
  kind = facts.kind;
  if (kind != EntryKind::regular_file) return {};
  const int fd = retry_interrupted([&] { return open(path, kReadFlags); });
  if (fd < 0) {
    if (errno == ENOENT) {
      kind = EntryKind::nothing;
      return {};
    }
    if (errno == ELOOP) {
      kind = EntryKind::link;
      return {};
    }
    return failure("open");
  }
  struct stat info;
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    kind = EntryKind::other;
    close(fd);
    return {};
  }
  out = {fd};
  return {};
}

SystemResult facts_of(ReadHandle file, FileFacts& out) {
  struct stat info;
  if (fstat(static_cast<int>(file.handle), &info) != 0) return failure("fstat");
  out = facts_from(info);
  return {};
}

SystemResult read_at(ReadHandle file, std::uint64_t offset, std::span<char> out, std::size_t& got) {
  const std::size_t room = std::min<std::size_t>(out.size(), 0x7ffff000);
  const ssize_t read = retry_interrupted([&] {
    return pread(static_cast<int>(file.handle), out.data(), room, static_cast<off_t>(offset));
  });
  if (read < 0) return failure("read");
  got = static_cast<std::size_t>(read);
  return {};
}

void close_read(ReadHandle file) {
  close(static_cast<int>(file.handle));
}

SharedLock try_shared_lock(ReadHandle file, SystemResult& why) {
  if (retry_interrupted([&] { return flock(static_cast<int>(file.handle), LOCK_SH | LOCK_NB); }) ==
      0) {
    return SharedLock::taken;
  }
  if (errno == EWOULDBLOCK) return SharedLock::held;
  why = failure("flock");
  return SharedLock::unsupported;
}

RunFileState look_at_run_file(const char* path, SystemResult& why) {
  // A run holds an exclusive lock on its file from before the file has its name to the end of
  // the process: a shared lock refused is a live run, one granted an ended run.
  const int fd = retry_interrupted([&] { return open(path, kReadFlags); });
  if (fd < 0) {
    if (errno == ENOENT) return RunFileState::gone;
    why = failure("open");
    return RunFileState::unknown;
  }
  RunFileState state = RunFileState::ended;
  const SharedLock lock = try_shared_lock({fd}, why);
  if (lock == SharedLock::held) state = RunFileState::alive;
  if (lock == SharedLock::unsupported) state = RunFileState::unknown;
  close(fd);
  return state;
}

ProcessOpened open_process(std::uint64_t pid, Process& out, SystemResult& why) {
  out = {-1, pid};
  if (pid == 0 || pid > static_cast<std::uint64_t>(INT32_MAX)) return ProcessOpened::gone;
  if (kPidfds) {
    const int fd = open_pidfd(pid);
    if (fd >= 0) {
      out.handle = fd;
      return ProcessOpened::opened;
    }
    if (errno == ESRCH) return ProcessOpened::gone;
    // A kernel without pidfds: the pid itself, signalled right after the look at the lock.
    if (errno != ENOSYS) {
      why = failure("pidfd_open");
      return ProcessOpened::failed;
    }
  }
  if (kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return ProcessOpened::gone;
  return ProcessOpened::opened;
}

SystemResult end_process(const Process& process, Ending how) {
  const int number = how == Ending::ask ? SIGTERM : SIGKILL;
  if (process.handle != -1) {
    if (signal_pidfd(static_cast<int>(process.handle), number) != 0 && errno != ESRCH) {
      return failure("pidfd_send_signal");
    }
    return {};
  }
  if (kill(static_cast<pid_t>(process.pid), number) != 0 && errno != ESRCH) return failure("kill");
  return {};
}

void close_process(Process& process) {
  if (process.handle != -1) close(static_cast<int>(process.handle));
  process = {};
}

bool asks_before_forcing() {
  return true;
}

std::int64_t clock_ms() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
}

std::int64_t monotonic_ms() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
}

SystemResult replace_file(const char* path, const char* temporary_path, std::string_view content) {
  const int fd = retry_interrupted([&] {
    return open(temporary_path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY,
                0666);
  });
  if (fd < 0) return failure("open");
  SystemResult wrote = append({fd}, content);
  if (close(fd) != 0 && errno != EINTR && wrote.ok()) wrote = failure("close");
  if (wrote.ok() && rename(temporary_path, path) != 0) wrote = failure("rename");
  if (!wrote.ok()) unlink(temporary_path);
  return wrote;
}

SystemResult remove_file(const char* path) {
  if (unlink(path) != 0 && errno != ENOENT) return failure("unlink");
  return {};
}

}  // namespace stub_vop::platform
