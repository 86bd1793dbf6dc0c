// The companion's argument list:
//
//   stub-vop-check [--end] [--grace MS] [--allow KIND]... [--own PID]... DIRECTORY
//   stub-vop-check --fault FILE [--may-go-unused] [--command COMMAND]
//
// The first judges the handshake directory; the second checks one fault file as a run reads
// it. Each option stands apart from its value (no "="); an unknown one is a usage mistake.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "text/args.hpp"

namespace stub_vop::check {

// What a finding is about; each can be allowed (`--allow KIND`), which keeps it in the report
// and out of the status.
enum class Kind {
  refused,
  env_cleared,
  unused,
  alive,
  unreachable,
  log_changed,
  log_damaged,
  wrong_fault,
  wrong_wait_limit,
};
inline constexpr std::string_view kKindNames[] = {
    "refused",     "env_cleared", "unused",           "alive", "unreachable", "log_changed",
    "log_damaged", "wrong_fault", "wrong_wait_limit",
};
inline constexpr std::size_t kKinds = sizeof(kKindNames) / sizeof(kKindNames[0]);

struct Options {
  enum class Mode { judge, fault } mode = Mode::judge;
  std::string_view path;  // the directory, or the fault file
  // judge
  bool end = false;               // end the live runs it can reach
  std::uint64_t grace_ms = 2000;  // between the request to end and the force
  bool allowed[kKinds] = {};      // kinds that do not count for the status
  static constexpr std::size_t kMaxOwn = 64;
  std::uint64_t own[kMaxOwn] = {};  // pids of runs the harness started itself
  std::size_t own_count = 0;
  // fault
  bool may_go_unused = false;  // its answers may go unused
  std::string_view command;    // the command whose file it is, when its name does not say
};

// Reads the words into `out`; false with `mistake` naming the first one that is wrong.
bool read_options(const ArgList& words, Options& out, std::string_view& mistake);

inline constexpr std::string_view kUsage =
    "usage: stub-vop-check [--end] [--grace MS] [--allow KIND]... [--own PID]... DIRECTORY\n"
    "       stub-vop-check --fault FILE [--may-go-unused] [--command COMMAND]\n";

}  // namespace stub_vop::check
