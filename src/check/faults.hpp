// The answers of the fault files: for every version of every fault file that runs read in the
// directory (kept by the runs, fault_record.hpp) or that the companion was shown when the test
// wrote it, and for the file in place, how many answers of each case no run had, by the counts
// and marks the runs left. A version that the test allowed to go unused is still reported, as
// allowed.
#pragma once

#include <cstdint>
#include <string_view>

#include "check/options.hpp"
#include "check/report.hpp"

namespace stub_vop::check {

// What the directory's state says of the answers: `unused` findings, and `wrong_fault` for a
// file in place that every run would refuse.
// After judge_calls: the log is held to the answers taken.
void judge_faults(std::string_view directory, Report& report);

// The --fault mode: the file checked as a run reads it, with the run's own line on standard
// error for a wrong one; a usable file in its handshake directory (named fault-<command>) is
// kept as a version, so that it is judged even if no run reads it before it is replaced.
void check_fault_file(const Options& options, Report& report);

// Marks in the state directory beside a kept version: its answers may go unused.
inline constexpr std::string_view kMayGoUnusedEnd = ".may-go-unused";

}  // namespace stub_vop::check
