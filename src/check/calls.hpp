// The call log, and the program's own record of the runs a test must hear of however its log
// fares (call_log.hpp: "flagged.jsonl" in the state directory). The refused runs and those
// whose environment had lost the directory come from the log, and from the record where the
// log lost them; the log's lines are checked whole; and what the log was when the companion
// last saw it (kept in the state directory, "check-state") tells whether it was removed,
// replaced, cut back or rewritten since.
#pragma once

#include <string_view>

#include "check/report.hpp"

namespace stub_vop::check {

// The judge's findings of the log: refused, env_cleared, log_changed, log_damaged.
void judge_calls(std::string_view directory, Report& report);
// What the log is now, remembered for the judge, with any change since it was last seen; no
// finding is reported here.
void note_calls(std::string_view directory, Report& report);

inline constexpr std::string_view kCheckStateName = "check-state";

}  // namespace stub_vop::check
