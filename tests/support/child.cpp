// Child processes for the end-to-end tests.
#include "support/child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace stub_vop::testing {
namespace {

using Clock = std::chrono::steady_clock;

void set_nonblocking(int fd) {
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

int milliseconds_until(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

Result decode_status(int raw) {
  Result result;
  if (WIFEXITED(raw)) result.status = WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) {
    result.signal = WTERMSIG(raw);
    result.core_dumped = WCOREDUMP(raw);
  }
  return result;
}

// A child that stops reading its input must not take the test down with it.
const bool kIgnorePipeSignal = [] {
  signal(SIGPIPE, SIG_IGN);
  return true;
}();

}  // namespace

std::string binary_path() {
  if (const char* path = std::getenv("STUB_VOP_BINARY")) return path;
  return STUB_VOP_BINARY;
}

std::vector<std::string> emulator_prefix() {
  const char* configured = std::getenv("STUB_VOP_EMULATOR");
  const std::string text = configured != nullptr ? configured : STUB_VOP_EMULATOR;
  std::vector<std::string> words;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = std::min(text.find(' ', at), text.size());
    if (end > at) words.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return words;
}

bool emulated() {
  return !emulator_prefix().empty();
}

namespace {

// Every test here runs the program: without it, or without the emulator it needs, they are
// all skipped with the reason instead of failing one by one.
class ProgramCheck : public ::testing::Environment {
 public:
  void SetUp() override {
    std::string reason;
    const std::vector<std::string> emulator = emulator_prefix();
    const std::string probe =
        emulator.empty() ? "" : "command -v '" + emulator.front() + "' >/dev/null 2>&1";
    if (!std::filesystem::exists(binary_path())) {
      reason = "the program " + binary_path() + " is not built";
    } else if (!probe.empty() && std::system(probe.c_str()) != 0) {
      reason = emulator.front() + " is not installed (Debian: qemu-user-static, wine64)";
    }
    if (reason.empty()) return;
    // The line that CTest takes as "skipped", since no test prints one of its own then.
    std::printf("[  SKIPPED ] every test: %s\n", reason.c_str());
    GTEST_SKIP() << reason;
  }
};

[[maybe_unused]] ::testing::Environment* const kProgramCheck =
    ::testing::AddGlobalTestEnvironment(new ProgramCheck);

}  // namespace

Child::Child(const std::vector<std::string>& args, Options options) {
  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2];
  if (options.input == Options::Input::pipe && pipe2(in, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe");
  if (options.input == Options::Input::socket) {
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0)
      throw std::runtime_error("socketpair");
    const timeval timeout{0, 50'000};
    setsockopt(in[0], SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  }
  const bool output_pipe =
      options.output == Options::Output::pipe || options.output == Options::Output::broken_pipe;
  if (output_pipe && pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  if (options.output == Options::Output::broken_pipe) {
    close(out[0]);
    out[0] = -1;
  }
  if (pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");

  const std::string binary = options.binary.value_or(binary_path());
  const std::vector<std::string> emulator =
      options.emulator.value_or(options.binary ? std::vector<std::string>{} : emulator_prefix());
  std::vector<std::string> argv_storage = options.wrapper;
  argv_storage.insert(argv_storage.end(), emulator.begin(), emulator.end());
  if (!emulator.empty()) {
    // The emulator takes the program's path; its name is given apart (qemu's -0).
    if (options.program_name)
      argv_storage.insert(argv_storage.end(), {"-0", *options.program_name});
    argv_storage.push_back(binary);
  } else {
    argv_storage.push_back(options.program_name.value_or(binary));
  }
  const std::string program =
      options.wrapper.empty() && emulator.empty() ? binary : argv_storage.front();
  argv_storage.insert(argv_storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& word : argv_storage) argv.push_back(word.data());
  argv.push_back(nullptr);

  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    // In the child: only async-signal-safe calls and the environment changes before exec.
    // A process group of its own, so that the end of the test ends everything the child
    // started (a tracer's tracee, a shell's commands), not only the child.
    setpgid(0, 0);
    // And a test process that dies without its destructors (a time-out) takes the child along,
    // where the system can; elsewhere the end of the process group is the only clean-up.
#ifdef __linux__
    prctl(PR_SET_PDEATHSIG, SIGKILL);
#endif
    // A descriptor that could not be opened leaves the stream closed.
    auto place = [](int fd, int target) {
      if (fd < 0) {
        close(target);
      } else if (fd == target) {
        fcntl(fd, F_SETFD, 0);
      } else {
        dup2(fd, target);
      }
    };
    switch (options.input) {
      case Options::Input::pipe:
      case Options::Input::socket:
        place(in[0], 0);
        break;
      case Options::Input::null:
        place(open("/dev/null", O_RDONLY), 0);
        break;
      case Options::Input::path:
        place(open(options.input_path.c_str(), O_RDONLY), 0);
        break;
      case Options::Input::closed:
        close(0);
        break;
    }
    if (options.input_nonblocking) fcntl(0, F_SETFL, fcntl(0, F_GETFL) | O_NONBLOCK);
    switch (options.output) {
      case Options::Output::pipe:
      case Options::Output::broken_pipe:
        place(out[1], 1);
        break;
      case Options::Output::path:
        place(open(options.output_path.c_str(), O_WRONLY), 1);
        break;
      case Options::Output::closed:
        close(1);
        break;
    }
    if (options.output_nonblocking) fcntl(1, F_SETFL, fcntl(1, F_GETFL) | O_NONBLOCK);
    if (options.error_path.empty()) {
      place(err[1], 2);
    } else {
      place(open(options.error_path.c_str(), O_WRONLY), 2);
    }
    // Nothing else of the test process leaks into the child (ctest's own descriptors would
    // otherwise count against a descriptor limit under test).
    close_range(3, ~0u, 0);
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(126);
    for (const auto& [name, value] : options.env) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
    signal(SIGPIPE, SIG_DFL);
    for (const int number : options.ignored_signals) signal(number, SIG_IGN);
    sigset_t blocked;
    sigemptyset(&blocked);
    for (const int number : options.blocked_signals) sigaddset(&blocked, number);
    sigprocmask(SIG_BLOCK, &blocked, nullptr);
    execvp(program.c_str(), argv.data());
    _exit(127);
  }
  // Set from both sides, so that the group exists before either goes on.
  setpgid(pid_, pid_);
  if (in[0] >= 0) close(in[0]);
  if (out[1] >= 0) close(out[1]);
  close(err[1]);
  stdin_fd_ = in[1];
  stdout_fd_ = out[0];
  stderr_fd_ = err[0];
  if (stdout_fd_ >= 0) set_nonblocking(stdout_fd_);
  set_nonblocking(stderr_fd_);
  const bool input_fed =
      options.input == Options::Input::pipe || options.input == Options::Input::socket;
  if (input_fed && !options.input_data.empty()) {
    write_stdin(options.input_data);
  }
}

Child::~Child() {
  // The child may be gone while what it started lives on (a tracee whose tracer ended).
  end_group();
  if (running()) wait(std::chrono::seconds(5));
  for (int fd : {stdin_fd_, stdout_fd_, stderr_fd_}) {
    if (fd >= 0) close(fd);
  }
}

bool Child::read_more(std::chrono::steady_clock::time_point deadline) {
  while (stdout_fd_ >= 0) {
    pollfd entry{stdout_fd_, POLLIN, 0};
    if (poll(&entry, 1, milliseconds_until(deadline)) <= 0) return false;
    char chunk[65536];
    const ssize_t got = read(stdout_fd_, chunk, sizeof(chunk));
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (got <= 0) return false;
    pending_.append(chunk, static_cast<std::size_t>(got));
    return true;
  }
  return false;
}

std::string Child::read_stdout(std::size_t count, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (pending_.size() < count && read_more(deadline)) {
  }
  const std::size_t take = std::min(count, pending_.size());
  std::string head = pending_.substr(0, take);
  pending_.erase(0, take);
  return head;
}

std::string Child::read_bytewise(std::size_t count, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  std::string out;
  while (out.size() < count && stdout_fd_ >= 0) {
    pollfd entry{stdout_fd_, POLLIN, 0};
    if (poll(&entry, 1, milliseconds_until(deadline)) <= 0) break;
    char byte;
    const ssize_t got = read(stdout_fd_, &byte, 1);
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (got <= 0) break;
    out += byte;
  }
  return out;
}

std::string Child::read_line(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (pending_.find('\n') == std::string::npos && read_more(deadline)) {
  }
  const std::size_t line_feed = pending_.find('\n');
  return read_stdout(line_feed == std::string::npos ? pending_.size() : line_feed + 1,
                     std::chrono::milliseconds(0));
}

void Child::write_stdin(const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t wrote = write(stdin_fd_, data.data() + done, data.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) break;
    done += static_cast<std::size_t>(wrote);
  }
}

void Child::close_stdin() {
  if (stdin_fd_ >= 0) close(stdin_fd_);
  stdin_fd_ = -1;
}

void Child::close_stdout() {
  if (stdout_fd_ >= 0) close(stdout_fd_);
  stdout_fd_ = -1;
}

void Child::send_signal(int signal) {
  kill(pid_, signal);
}

void Child::end_group() {
  kill(-pid_, SIGKILL);
}

bool Child::running() {
  if (ended_) return false;
  int raw = 0;
  if (waitpid(pid_, &raw, WNOHANG) == pid_) {
    ended_ = decode_status(raw);
    return false;
  }
  return true;
}

std::optional<Result> Child::wait(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  // Keep draining both streams so that a chatty child cannot block on a full pipe.
  while (running()) {
    if (Clock::now() >= deadline) return std::nullopt;
    std::vector<pollfd> entries;
    if (stdout_fd_ >= 0) entries.push_back({stdout_fd_, POLLIN, 0});
    if (stderr_fd_ >= 0) entries.push_back({stderr_fd_, POLLIN, 0});
    poll(entries.data(), entries.size(), std::min(10, milliseconds_until(deadline)));
    while (read_more(Clock::now())) {
    }
    char chunk[65536];
    ssize_t got;
    while (stderr_fd_ >= 0 && (got = read(stderr_fd_, chunk, sizeof(chunk))) > 0) {
      err_.append(chunk, static_cast<std::size_t>(got));
    }
  }
  Result result = *ended_;
  // The child has ended: what it wrote is in the pipes. Read until their end, but do not wait
  // on a descendant that keeps them open (a daemon it started).
  for (int idle = 0; idle < 5 && (stdout_fd_ >= 0 || stderr_fd_ >= 0);) {
    std::vector<pollfd> entries;
    if (stdout_fd_ >= 0) entries.push_back({stdout_fd_, POLLIN, 0});
    if (stderr_fd_ >= 0) entries.push_back({stderr_fd_, POLLIN, 0});
    if (poll(entries.data(), entries.size(), 20) <= 0) {
      ++idle;
      continue;
    }
    for (const pollfd& entry : entries) {
      if (entry.revents == 0) continue;
      char chunk[65536];
      const ssize_t got = read(entry.fd, chunk, sizeof(chunk));
      if (got > 0) {
        (entry.fd == stdout_fd_ ? pending_ : err_).append(chunk, static_cast<std::size_t>(got));
      } else if (got == 0) {
        close(entry.fd);
        (entry.fd == stdout_fd_ ? stdout_fd_ : stderr_fd_) = -1;
      }
    }
  }
  result.out = pending_;
  result.err = err_;
  return result;
}

Result run(const std::vector<std::string>& args, const Options& options,
           std::chrono::milliseconds limit) {
  Child child(args, options);
  child.close_stdin();
  if (auto result = child.wait(limit)) return *result;
  child.end_group();
  return child.wait(std::chrono::seconds(5)).value_or(Result{});
}

bool strace_works() {
  return std::system("strace -qq -e trace=none true >/dev/null 2>&1") == 0;
}

TracedRun run_tracing_opens(const std::vector<std::string>& args, Options options,
                            const std::string& directory) {
  if (emulated() || !strace_works()) return {run(args, options), std::nullopt};
  TempDir trace;
  const std::string log = (trace / "log").string();
  options.wrapper = {"strace", "-qq", "-o", log, "-e", "trace=open,openat"};
  TracedRun traced{run(args, options), std::vector<int>{}};
  std::istringstream lines(trace.read("log"));
  for (std::string line; std::getline(lines, line);) {
    const auto equals = line.rfind(" = ");
    if (line.find(directory) == std::string::npos || equals == std::string::npos) continue;
    // A failed open (the call log's, when there is none) gives no descriptor.
    const int fd = std::stoi(line.substr(equals + 3));
    if (fd >= 0) traced.opened->push_back(fd);
  }
  return traced;
}

}  // namespace stub_vop::testing
