// The runs that wait, made known in the handshake directory for as long as they live, so that a
// test (or its helper) can list the runs its software left behind and end exactly those. A run
// about to wait publishes ".stub-vop/run-<pid>-<16 hex digits>" holding one line of JSON, its
// process id and its words; the file is held for the run's life (see live_run.cpp), so a
// reader that finds it unheld knows the run is gone.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "handshake/answer_count.hpp"
#include "text/args.hpp"

namespace stub_vop {

// Publishes this run's file once, in a directory that the test named; nothing without one, or
// when that directory is not there. Otherwise a file that cannot be made is the entry at fault
// and why: a run that waited unlisted could be seen and ended by no helper, so the caller
// refuses it. Where the test has put a bound on waiting in that directory (kWaitLimitName), a
// run that it lists ends itself once it has waited that long: its line on standard error, its
// file taken away, status kStatusPastWaitLimit.
CountError announce_waiting_run(const ArgList& words);

// The file that bounds how long a run may wait, in milliseconds, and the status of a run that
// ends by it: as a command ended by timeout(1).
inline constexpr std::string_view kWaitLimitName = "wait-limit";
inline constexpr int kStatusPastWaitLimit = 124;
// The bound that the file's content gives: decimal digits from 1 to kMaxWaitLimit, and a final
// line feed (or CR LF) at most; nothing else is one, and a run then waits as it would without.
inline constexpr std::uint64_t kMaxWaitLimit = 2'147'483'647;
std::optional<std::uint64_t> read_wait_limit(std::string_view content);
// Takes the file away as the run ends by itself; safe in a signal handler.
void withdraw_waiting_run();

}  // namespace stub_vop
