// Starts the built program as a child process, the way the software under test does, and
// collects what it prints.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace stub_vop::testing {

std::string binary_path();
// The command that runs the program when it is built for another system (a user-mode emulator,
// Wine): STUB_VOP_EMULATOR, split at spaces, or the build's own; empty when it runs natively.
std::vector<std::string> emulator_prefix();
// True when the program runs under an emulator: tests that trace or limit the process itself
// (strace, ulimit) would then measure the emulator, not the program.
bool emulated();

struct Options {
  // What standard input is: a pipe fed with `input` and then closed, a pipe left open (see
  // Child), /dev/null, a path, or no descriptor at all.
  // socket: one end of a socket pair with a short receive timeout, fed like the pipe.
  enum class Input { pipe, null, closed, path, socket } input = Input::pipe;
  // Leaves the input non-blocking, as a parent that shares the descriptor may.
  bool input_nonblocking = false;
  std::string input_data;
  std::string input_path;
  // Where standard output goes.
  // broken_pipe: a pipe whose reading end is closed before the program starts.
  enum class Output { pipe, closed, path, broken_pipe } output = Output::pipe;
  // Leaves the output non-blocking, as a parent that shares the descriptor may: a full pipe
  // then refuses a write with "try again" instead of blocking it.
  bool output_nonblocking = false;
  std::string output_path;
  // Standard error to this file instead of a pipe; one that cannot be opened leaves it closed.
  std::string error_path;
  std::map<std::string, std::optional<std::string>> env;  // nullopt unsets the variable
  std::string cwd;
  std::optional<std::string> program_name;  // argv[0]; the binary's path when unset
  std::optional<std::string> binary;        // the program to run; binary_path() when unset
  // A command that runs the program: exec'd as wrapper..., emulator..., binary, args...
  std::vector<std::string> wrapper;
  // What runs the binary where it cannot run by itself; emulator_prefix() when unset.
  std::optional<std::vector<std::string>> emulator;
  // Signals that the program starts with blocked, or ignored, as a parent may leave them (a
  // shell starts a background job with SIGINT and SIGQUIT ignored).
  std::vector<int> blocked_signals;
  std::vector<int> ignored_signals;
};

struct Result {
  int status = -1;  // exit status, or -1 when ended by a signal
  int signal = 0;
  bool core_dumped = false;  // the system says it wrote a core file for the signal
  std::string out;
  std::string err;
};

// Runs the program to its end (or kills it after `limit`, recording the signal).
Result run(const std::vector<std::string>& args, const Options& options = {},
           std::chrono::milliseconds limit = std::chrono::seconds(20));

// True when strace is installed and may trace here.
bool strace_works();

// A run watched by strace for the files it opens under one directory: the files the program
// opens for its own use (a sanitizer's runtime opens others before the program starts).
struct TracedRun {
  Result result;
  // The descriptors those opens returned; none when the run could not be traced (no strace,
  // or an emulator, whose own opens would be counted).
  std::optional<std::vector<int>> opened;
};
TracedRun run_tracing_opens(const std::vector<std::string>& args, Options options,
                            const std::string& directory);

// A running child whose streams the test drives itself.
class Child {
 public:
  explicit Child(const std::vector<std::string>& args, Options options = {});
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Reads standard output until it holds `count` bytes, the stream ends or `limit` passes.
  std::string read_stdout(std::size_t count, std::chrono::milliseconds limit);
  // Reads `count` bytes with one read() of one byte each, like the slowest reader.
  std::string read_bytewise(std::size_t count, std::chrono::milliseconds limit);
  // Reads one line (with its line feed), or what came before the limit.
  std::string read_line(std::chrono::milliseconds limit);
  void write_stdin(const std::string& data);
  void close_stdin();
  void close_stdout();
  // To the child alone.
  void send_signal(int signal);
  // Kills the child's whole process group: the child and everything it started.
  void end_group();
  // Waits for the end; nullopt if it did not come within `limit`.
  std::optional<Result> wait(std::chrono::milliseconds limit);
  bool running();
  int pid() const { return pid_; }

 private:
  // Adds what stdout has next to `pending_`; false at its end or when the deadline passes.
  bool read_more(std::chrono::steady_clock::time_point deadline);

  int pid_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  int stderr_fd_ = -1;
  std::string pending_;  // read from stdout but not yet handed out
  std::string err_;
  std::optional<Result> ended_;
};

}  // namespace stub_vop::testing
