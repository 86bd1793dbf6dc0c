// The companion program's room: `stub-vop-check`, built from the program's own sources, judges
// what a test's handshake directory says about the runs it saw, so that every test harness hears
// the same verdict from the code that made the runs: runs refused, and runs whose environment
// had lost the directory; answers of fault files that no run used, by the file each run read;
// runs still alive, which it can end; a call log that was removed, replaced, cut or damaged. It
// also checks a fault file exactly as a run reads it. It reports in one JSON document on
// standard output (README: "The companion"), and its status says the verdict: 0 nothing found,
// 1 findings, 2 not judged.
//
// Here: the two modes, from the argument list to the status. The parts are options.hpp (the
// argument list), report.hpp (the document), faults.hpp, calls.hpp and runs.hpp (what is
// judged).
#pragma once

#include <string_view>

#include "text/args.hpp"

namespace stub_vop::check {

inline constexpr int kStatusClean = 0;
inline constexpr int kStatusFindings = 1;
inline constexpr int kStatusNotJudged = 2;

// One run of the companion, from its words (the program's name left out) to its status.
int run_check(const ArgList& words);
// The document of a run whose words could not be obtained, and its status.
int report_words_unusable(std::string_view reason);

}  // namespace stub_vop::check
