// The platform interface on Linux and other POSIX systems.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "platform/platform.hpp"
#include "text/decimal.hpp"
#include "text/utf8.hpp"

namespace stub_vop::platform {
namespace {

// Standard descriptors that were closed at start and could not be given /dev/null: the
// stream does not exist, so EBADF on it is the invalid-handle error. On any other descriptor
// EBADF means it is open but not for this direction, which is a real failure.
bool missing_stream[3] = {false, false, false};

// What one read or write on `fd` did.
IoResult from_system(int fd, ssize_t result) {
  if (result >= 0) return {IoResult::Status::ok, static_cast<std::size_t>(result), 0};
  if (errno == EINTR) return {IoResult::Status::interrupted, 0, EINTR};
  if (errno == EBADF && fd <= 2 && missing_stream[fd]) {
    return {IoResult::Status::invalid_handle, 0, EBADF};
  }
  return {IoResult::Status::failed, 0, errno};
}

// A descriptor left non-blocking by whoever shares it (or a socket with a timeout) is waited on
// until it is ready, instead of taking "try again" for an end or a failure.
bool wait_until_ready(int fd, short events) {
  pollfd entry{fd, events, 0};
  for (;;) {
    const int ready = ::poll(&entry, 1, -1);
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return false;
  }
}

// strerror_r comes in two forms: the GNU one (glibc) returns the text, which may or may not
// live in the buffer; the POSIX one (musl and others) returns a status and fills the buffer.
[[maybe_unused]] const char* error_text(const char* returned, const char*) {
  return returned;
}
[[maybe_unused]] const char* error_text(int, const char* buffer) {
  return buffer;
}

bool is_try_again(int error) {
  return error == EAGAIN || error == EWOULDBLOCK;
}

}  // namespace

void start_process() {
  // A vanished reader and a write beyond the file-size limit must fail the write, so that the
  // failure is reported, rather than end the process.
  signal(SIGPIPE, SIG_IGN);
  signal(SIGXFSZ, SIG_IGN);
  // A closed standard descriptor would be handed out by the next open(), and whatever was
  // written to that stream would land in the file instead.
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      const int opened = open("/dev/null", O_RDWR);
      bool placed = opened == fd;
      if (opened >= 0 && opened != fd) {
        placed = dup2(opened, fd) == fd;
        close(opened);
      }
      missing_stream[fd] = !placed;
    }
  }
}

IoResult write_stream(Stream stream, const char* bytes, std::size_t size) {
  // Linux takes at most this much per call anyway; staying below SSIZE_MAX keeps it portable.
  size = std::min<std::size_t>(size, 0x7ffff000);
  const int fd = stream == Stream::output ? 1 : 2;
  for (;;) {
    const ssize_t written = ::write(fd, bytes, size);
    if (written < 0 && is_try_again(errno) && wait_until_ready(fd, POLLOUT)) continue;
    return from_system(fd, written);
  }
}

IoResult read_input(char* bytes, std::size_t size) {
  for (;;) {
    const ssize_t got = ::read(0, bytes, size);
    if (got < 0 && is_try_again(errno) && wait_until_ready(0, POLLIN)) continue;
    return from_system(0, got);
  }
}

namespace {

// The ways of waiting, best first. A sandbox may refuse one of them; the next is tried, and a
// way that failed is not tried again in this process.
enum class Waiter { clock, nanosleep, poll, select, none };
Waiter waiter = Waiter::clock;

// Waits for at most `remaining`, leaving in it what is left. 0 when the time is up, EINTR when
// interrupted, another error when this way of waiting does not work here.
int wait_once(Waiter way, timespec& remaining) {
  switch (way) {
    case Waiter::clock:
      return clock_nanosleep(CLOCK_MONOTONIC, 0, &remaining, &remaining);
    case Waiter::nanosleep:
      return ::nanosleep(&remaining, &remaining) == 0 ? 0 : errno;
    case Waiter::poll:
    case Waiter::select: {
      // Whole milliseconds, rounded up, at most a day per wait; the rest is left for the next.
      constexpr time_t kDay = 24 * 60 * 60;
      const time_t seconds = std::min(remaining.tv_sec, kDay);
      const long long milliseconds = seconds * 1000LL + (remaining.tv_nsec + 999'999) / 1'000'000;
      int result;
      if (way == Waiter::poll) {
        result = ::poll(nullptr, 0, static_cast<int>(milliseconds)) < 0 ? errno : 0;
      } else {
        timeval interval{static_cast<time_t>(milliseconds / 1000),
                         static_cast<suseconds_t>(milliseconds % 1000 * 1000)};
        result = ::select(0, nullptr, nullptr, nullptr, &interval) < 0 ? errno : 0;
      }
      // An interrupted wait starts over for the whole piece: without a clock there is no
      // knowing how much of it passed, and waiting too long is the safe side.
      if (result == 0) {
        remaining.tv_sec -= seconds;
        if (remaining.tv_sec == 0) remaining.tv_nsec = 0;
        if (remaining.tv_sec != 0 || remaining.tv_nsec != 0) return EINTR;
      }
      return result;
    }
    case Waiter::none:
      break;
  }
  return ENOSYS;
}

}  // namespace

void sleep(Duration duration) {
  constexpr std::uint64_t kLongest = static_cast<std::uint64_t>(LONG_MAX);
  timespec remaining{static_cast<time_t>(std::min(duration.seconds, kLongest)),
                     static_cast<long>(duration.nanoseconds)};
  for (;;) {
    while (waiter != Waiter::none) {
      const int result = wait_once(waiter, remaining);
      if (result == 0) break;
      // Interrupted: sleep on for what is left.
      if (result == EINTR) continue;
      waiter = static_cast<Waiter>(static_cast<int>(waiter) + 1);
    }
    // Nothing can wait here. Returning would make every caller's loop spin, so block for good
    // instead: the process still ends when it is killed.
    if (waiter == Waiter::none) {
      for (;;) pause();
    }
    // Durations beyond what a timespec holds last longer than any process, so keep waiting.
    if (duration.seconds < kLongest) return;
    remaining = {static_cast<time_t>(kLongest), 0};
  }
}

void exit_process(int status) {
  _exit(status);
}

std::size_t describe_error(int code, std::span<char> out) {
  if (out.empty()) return 0;
  char message[256] = "";
  const char* text = error_text(strerror_r(code, message, sizeof(message)), message);
  const std::size_t length = std::min(std::strlen(text), out.size());
  std::memcpy(out.data(), text, length);
  return length;
}

std::optional<std::string_view> read_environment(const char* name) {
  // Every run reads the environment, and an environment can be long: compare the first byte
  // before anything else, which turns nearly every entry away at once.
  const std::size_t length = std::strlen(name);
  const char* value = nullptr;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const char* text = *entry;
    if (text[0] == name[0] && std::strncmp(text, name, length) == 0 && text[length] == '=') {
      value = text + length + 1;
      break;
    }
  }
  if (value == nullptr) return std::nullopt;
  std::string_view text(value);
  if (!is_valid_utf8(text)) return std::nullopt;
  return text;
}

bool is_path_separator(char c) {
  return c == '/';
}

char path_separator() {
  return '/';
}

bool path_exists(const char* path) {
  struct stat info;
  return stat(path, &info) == 0;
}

namespace {

// One write to a file of the program's own (never a standard stream, so every error is a
// failure).
IoResult write_descriptor(void* fd, const char* bytes, std::size_t size) {
  const int descriptor = *static_cast<int*>(fd);
  return from_system(descriptor, ::write(descriptor, bytes, size));
}

// Writes all of `content` to a new file at `path` and closes it; false, with the file removed,
// when any of that fails.
bool write_new_file(const char* path, std::string_view content) {
  const int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW, 0666);
  if (fd < 0) return false;
  int descriptor = fd;
  bool complete = write_all({write_descriptor, &descriptor}, content).count == content.size();
  if (close(fd) != 0 && errno != EINTR) complete = false;
  if (!complete) unlink(path);
  return complete;
}

// "<path>.<pid>.tmp": beside the record, so that a link can give it the record's name.
bool temporary_name(const char* path, char* out, std::size_t capacity) {
  const std::size_t length = std::strlen(path);
  char suffix[32] = ".";
  std::size_t suffix_length = 1;
  suffix_length += format_decimal(static_cast<unsigned long long>(getpid()), suffix + 1);
  std::memcpy(suffix + suffix_length, ".tmp", 4);
  suffix_length += 4;
  if (length + suffix_length >= capacity) return false;
  std::memcpy(out, path, length);
  std::memcpy(out + length, suffix, suffix_length);
  out[length + suffix_length] = '\0';
  return true;
}

}  // namespace

bool create_record(const char* path, std::string_view content) {
  // The record must appear whole or not at all: a process killed half-way (a time-out, a
  // file-size limit) must not leave an empty record that spends the arming unseen. So the
  // content goes into a file of this process's own first, and a link gives it the record's
  // name; the link fails if anything is already there, which keeps the record exclusive.
  static char temporary[kMaxPath + 32];
  if (temporary_name(path, temporary, sizeof(temporary)) && write_new_file(temporary, content)) {
    const int linked = link(temporary, path) == 0 ? 0 : errno;
    unlink(temporary);
    if (linked == 0) return true;
    if (linked == EEXIST || linked == ENOENT || linked == EACCES || linked == ENOSPC ||
        linked == EROFS || linked == EDQUOT || linked == EIO) {
      return false;
    }
    // The file system has no links (EPERM, EOPNOTSUPP, EMLINK and the like): write the
    // record in place instead.
  }
  return write_new_file(path, content);
}

AppendFile open_for_append(const char* path) {
  // O_NONBLOCK: opening a fifo must not wait for a reader.
  const int fd = open(path, O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return {};
  struct stat info;
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    close(fd);
    return {};
  }
  return {fd};
}

void append(AppendFile file, std::string_view bytes) {
  int descriptor = static_cast<int>(file.handle);
  (void)write_all({write_descriptor, &descriptor}, bytes);
}

void close_file(AppendFile file) {
  close(static_cast<int>(file.handle));
}

}  // namespace stub_vop::platform
