// The runs still alive in a handshake directory (live_run.hpp: their files in the state
// directory, held for their lives), each with its pid, words and age, and when asked, their
// end: exactly the run, never a process that merely has its pid now. A run that cannot be told
// apart so (one in another pid namespace, a file whose lock cannot be read here, a file that
// cannot be opened) is reported as unreachable and never signalled.
#pragma once

#include <cstdint>
#include <string_view>

#include "check/options.hpp"
#include "check/report.hpp"

namespace stub_vop::check {

// `alive` and `unreachable` findings; with options.end, each run it can reach is asked to end,
// and forced after the grace, until its file's lock goes with it.
// The run files found, and how many of them it took away: each a run that may have died
// before its log line.
struct RunFiles {
  std::uint64_t found = 0;
  std::uint64_t removed = 0;
};
RunFiles judge_runs(const Options& options, std::string_view directory, Report& report);

}  // namespace stub_vop::check
