// The call log, and the program's own record of the runs a test must hear of however its log
// fares (call_log.hpp: "flagged.jsonl" in the state directory). The refused runs and those
// whose environment had lost the directory come from the log, and from the record where the
// log lost them; the log's lines are checked whole; and what the log was when the companion
// last saw it (kept in the state directory, "check-state") tells whether it was removed,
// replaced, cut back or rewritten since.
#pragma once

#include <string_view>

#include "check/report.hpp"
#include "check/runs.hpp"

namespace stub_vop::check {

// The judge's findings of the log: refused, env_cleared, log_changed, log_damaged.
// `runs`: the run files judge_runs found and took away, remembered as runs that may lack a
// log line.
void judge_calls(std::string_view directory, const RunFiles& runs, Report& report);
void note_calls(std::string_view directory, Report& report);

// After judge_calls: the log lacks lines of faulted runs when the answers that the runs' own
// counts and marks show taken for the fault file `name` (`taken`) outnumber the log's lines
// naming it, more than the runs that may have died before their line can explain. Only for a
// log that was there when the companion last looked and is unchanged since.
void judge_faulted_lines(std::string_view name, std::uint64_t taken, Report& report);
// What the log is now, remembered for the judge, with any change since it was last seen; no
// finding is reported here.

inline constexpr std::string_view kCheckStateName = "check-state";

}  // namespace stub_vop::check
