// Reading strace's log of a run, for tests that make one system call of it fail or be killed.
#pragma once

#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace stub_vop::testing {

// One system call in the log: its name, which call of that name it was, counted from the start
// as strace counts them for `-e inject=NAME:...:when=N`, and its line.
struct TracedCall {
  std::string name;
  int nth = 0;
  std::string line;

  // The injection that acts on this call alone, with `effect` ("error=EIO", "signal=SIGKILL").
  std::string injection(const std::string& effect) const {
    return "inject=" + name + ":" + effect + ":when=" + std::to_string(nth);
  }
};

// The calls of a log, in order; lines that are no call (a signal, the exit) are left out.
inline std::vector<TracedCall> traced_calls(const std::string& log) {
  std::map<std::string, int> seen;
  std::vector<TracedCall> calls;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    const auto open = line.find('(');
    if (open == std::string::npos || line.rfind("+++", 0) == 0 || line.rfind("---", 0) == 0) {
      continue;
    }
    const std::string name = line.substr(0, open);
    calls.push_back({name, ++seen[name], line});
  }
  return calls;
}

// The first call whose line holds `text`, or none.
inline const TracedCall* first_call_with(const std::vector<TracedCall>& calls,
                                         const std::string& text) {
  for (const TracedCall& call : calls) {
    if (call.line.find(text) != std::string::npos) return &call;
  }
  return nullptr;
}

// The writes to standard output and standard error in a log of `-e trace=write`, each as its
// start and what it returned: "write(1, = 4".
inline std::vector<std::string> stream_writes(const std::string& log) {
  std::vector<std::string> writes;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("write(1,", 0) == 0 || line.rfind("write(2,", 0) == 0) {
      writes.push_back(line.substr(0, 8) + line.substr(line.rfind(" = ")));
    }
  }
  return writes;
}

}  // namespace stub_vop::testing
