// Holds runs back so that they start together: each run waits under flock(1) for a shared lock
// on a file that the test holds exclusively until it lets them all go at once. Without it, runs
// started one after another are spread over the time their starts take, and a race between
// them is rarely met.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"

namespace stub_vop::testing {

class StartBarrier {
 public:
  StartBarrier() : fd_(open(lock_path().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    if (fd_ >= 0) flock(fd_, LOCK_EX);
  }
  ~StartBarrier() {
    if (fd_ >= 0) close(fd_);
  }
  StartBarrier(const StartBarrier&) = delete;
  StartBarrier& operator=(const StartBarrier&) = delete;

  static bool available() { return std::system("command -v flock >/dev/null 2>&1") == 0; }

  // The wrapper that makes a run wait at the barrier (Options::wrapper).
  std::vector<std::string> wrapper() const { return {"flock", "-s", lock_path()}; }

  // Waits until `count` runs wait at the barrier (or a few seconds pass: a run that comes late
  // only weakens the race), then lets them all go.
  void release(std::size_t count) {
    // Where the kernel does not list its locks (Linux's /proc/locks), a second is given instead.
    const bool listed = std::ifstream("/proc/locks").good();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(listed ? 10 : 1);
    while (waiting() < count && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  std::string lock_path() const { return (dir_ / "start").string(); }

  // Blocked requests on the lock file, as the kernel lists them: "N: -> FLOCK ... dev:inode".
  std::size_t waiting() const {
    struct stat info;
    if (fd_ < 0 || fstat(fd_, &info) != 0) return 0;
    char inode[32];
    std::snprintf(inode, sizeof(inode), ":%llu ", static_cast<unsigned long long>(info.st_ino));
    std::ifstream locks("/proc/locks");
    std::size_t count = 0;
    for (std::string line; std::getline(locks, line);) {
      count += line.find("->") != std::string::npos && line.find(inode) != std::string::npos;
    }
    return count;
  }

  TempDir dir_;
  int fd_;
};

}  // namespace stub_vop::testing
