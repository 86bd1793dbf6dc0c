// The runs still alive in a handshake directory (live_run.hpp: their files in the state
// directory, held for their lives), each with its pid, words and age, and when asked, their
// end: exactly the run, never a process that merely has its pid now. A run that cannot be told
// apart so (one in another pid namespace, a file whose lock cannot be read here, a file that
// cannot be opened) is reported as unreachable and never signalled.
#pragma once

#include <string_view>

#include "check/options.hpp"
#include "check/report.hpp"

namespace stub_vop::check {

// `alive` and `unreachable` findings; with options.end, each run it can reach is asked to end,
// and forced after the grace, until its file's lock goes with it.
void judge_runs(const Options& options, std::string_view directory, Report& report);

}  // namespace stub_vop::check
