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
#include <utility>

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

using Outcome = Result::Outcome;

// A step that failed, with the system's code for it: `outcome` where the code is `expected`,
// else failed.
Result failure(const char* step, int expected = 0, Outcome outcome = Outcome::failed) {
  const int code = errno;
  return {code == expected ? outcome : Outcome::failed, code, step};
}

int descriptor_of(const File& file) {
  return static_cast<int>(file.native());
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

Result look_at_file(const char* path, FileFacts& out) {
  struct stat info;
  if (lstat(path, &info) != 0) {
    if (errno != ENOENT && errno != ENOTDIR) return failure("lstat");
    out = {};
    return {};
  }
  out = facts_from(info);
  return {};
}

Result open_to_read(const char* path, File& out, EntryKind& kind) {
  // Only a regular file is opened at all, so that whatever waits at a fifo's other end never
  // wakes; the check after the open catches an entry swapped in between.
  FileFacts facts;
  if (const Result looked = look_at_file(path, facts); !looked.ok()) return looked;
  kind = facts.kind;
  if (kind != EntryKind::regular_file) return {};
  File file(retry_interrupted([&] { return open(path, kReadFlags); }));
  if (!file.is_open()) {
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
  if (fstat(descriptor_of(file), &info) != 0 || !S_ISREG(info.st_mode)) {
    kind = EntryKind::other;
    return {};
  }
  out = std::move(file);
  return {};
}

Result facts_of(const File& file, FileFacts& out) {
  struct stat info;
  if (fstat(descriptor_of(file), &info) != 0) return failure("fstat");
  out = facts_from(info);
  return {};
}

Result read_at(const File& file, std::uint64_t offset, std::span<char> out, std::size_t& got) {
  const std::size_t room = std::min<std::size_t>(out.size(), 0x7ffff000);
  const ssize_t read = retry_interrupted(
      [&] { return pread(descriptor_of(file), out.data(), room, static_cast<off_t>(offset)); });
  if (read < 0) return failure("pread");
  got = static_cast<std::size_t>(read);
  return {};
}

Result try_shared_lock(const File& file, bool& taken) {
  taken = retry_interrupted([&] { return flock(descriptor_of(file), LOCK_SH | LOCK_NB); }) == 0;
  if (taken || errno == EWOULDBLOCK) return {};
  return failure("flock", ENOLCK, Outcome::unsupported);
}

Result look_at_run_file(const char* path, RunFileState& state) {
  // A run holds an exclusive lock on its file from before the file has its name to the end of
  // the process: a shared lock refused is a live run, one granted an ended run.
  const File file(retry_interrupted([&] { return open(path, kReadFlags); }));
  if (!file.is_open()) {
    if (errno != ENOENT) return failure("open");
    state = RunFileState::gone;
    return {};
  }
  bool taken = false;
  if (const Result locked = try_shared_lock(file, taken); !locked.ok()) return locked;
  state = taken ? RunFileState::ended : RunFileState::alive;
  return {};
}

Result open_process(std::uint64_t pid, Process& out) {
  out = {File(), pid};
  if (pid == 0 || pid > static_cast<std::uint64_t>(INT32_MAX)) return {Outcome::absent, 0, nullptr};
  if (kPidfds) {
    File handle(open_pidfd(pid));
    if (handle.is_open()) {
      out.handle = std::move(handle);
      return {};
    }
    // A kernel without pidfds: the pid itself, signalled right after the look at the lock.
    if (errno != ENOSYS) return failure("pidfd_open", ESRCH, Outcome::absent);
  }
  if (kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)
    return failure("kill", ESRCH, Outcome::absent);
  return {};
}

Result end_process(const Process& process, Ending how) {
  const int number = how == Ending::ask ? SIGTERM : SIGKILL;
  // One that has ended already is ended: no such process is no failure.
  if (process.handle.is_open()) {
    if (signal_pidfd(descriptor_of(process.handle), number) != 0 && errno != ESRCH) {
      return failure("pidfd_send_signal");
    }
    return {};
  }
  if (kill(static_cast<pid_t>(process.pid), number) != 0 && errno != ESRCH) return failure("kill");
  return {};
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

Result replace_file(const char* path, const char* temporary_path, std::string_view content) {
  File file(retry_interrupted([&] {
    return open(temporary_path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY,
                0666);
  }));
  if (!file.is_open()) return failure("open");
  Result wrote = append(file, content);
  if (const Result closed = file.close(); wrote.ok()) wrote = closed;
  if (wrote.ok() && rename(temporary_path, path) != 0) wrote = failure("rename");
  if (!wrote.ok()) unlink(temporary_path);
  return wrote;
}

}  // namespace stub_vop::platform
