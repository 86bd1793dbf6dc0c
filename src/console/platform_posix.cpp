// The platform interface on Linux and other POSIX systems.
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "console/platform.hpp"
#include "console/utf8.hpp"

namespace stub_vop::platform {
namespace {

WriteResult from_system(ssize_t result) {
  if (result >= 0) return {WriteResult::Status::ok, static_cast<std::size_t>(result), 0};
  if (errno == EINTR) return {WriteResult::Status::interrupted, 0, EINTR};
  if (errno == EBADF) return {WriteResult::Status::invalid_handle, 0, EBADF};
  return {WriteResult::Status::failed, 0, errno};
}

}  // namespace

void start_process() {
  signal(SIGPIPE, SIG_IGN);
  // A closed standard descriptor would be handed out by the next open(), and whatever was
  // written to that stream would land in the file instead.
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      const int opened = open("/dev/null", O_RDWR);
      if (opened != fd && opened >= 0) {
        dup2(opened, fd);
        close(opened);
      }
    }
  }
}

WriteResult write_stream(Stream stream, const char* bytes, std::size_t size) {
  // Linux takes at most this much per call anyway; staying below SSIZE_MAX keeps it portable.
  size = std::min<std::size_t>(size, 0x7ffff000);
  return from_system(::write(stream == Stream::output ? 1 : 2, bytes, size));
}

WriteResult read_input(char* bytes, std::size_t size) {
  return from_system(::read(0, bytes, size));
}

void sleep(Duration duration) {
  constexpr std::uint64_t kLongest = static_cast<std::uint64_t>(LONG_MAX);
  timespec remaining{static_cast<time_t>(std::min(duration.seconds, kLongest)),
                     static_cast<long>(duration.nanoseconds)};
  for (;;) {
    // Interrupted: sleep on for what is left.
    while (clock_nanosleep(CLOCK_MONOTONIC, 0, &remaining, &remaining) == EINTR) {
    }
    // Durations beyond what a timespec holds last longer than any process, so keep waiting.
    if (duration.seconds < kLongest) return;
    remaining = {static_cast<time_t>(kLongest), 0};
  }
}

void yield_thread() {
  sched_yield();
}

void exit_process(int status) {
  _exit(status);
}

std::size_t describe_error(int code, std::span<char> out) {
  if (out.empty()) return 0;
  char message[256];
  // The GNU strerror_r returns the text, which may or may not live in `message`.
  const char* text = strerror_r(code, message, sizeof(message));
  std::size_t length = std::strlen(text);
  while (length != 0 && (text[length - 1] == ' ' || text[length - 1] == '\n' ||
                         text[length - 1] == '\r' || text[length - 1] == '\t')) {
    --length;
  }
  length = std::min(length, out.size());
  std::memcpy(out.data(), text, length);
  return length;
}

std::optional<std::string_view> read_environment(const char* name) {
  const char* value = getenv(name);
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

bool create_record(const char* path, std::string_view content) {
  const int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
  if (fd < 0) return false;
  bool complete = true;
  while (!content.empty()) {
    const ssize_t written = ::write(fd, content.data(), content.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      complete = false;
      break;
    }
    content.remove_prefix(static_cast<std::size_t>(written));
  }
  if (close(fd) != 0 && errno != EINTR) complete = false;
  // A record left empty would spend the arming without anyone seeing the event.
  if (!complete) unlink(path);
  return complete;
}

}  // namespace stub_vop::platform
