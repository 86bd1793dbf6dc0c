// The runs that wait, made known in the handshake directory for as long as they live, so that a
// test (or its helper) can list the runs its software left behind and end exactly those. A run
// about to wait publishes ".stub-vop/run-<pid>-<16 hex digits>" holding one line of JSON, its
// process id and its words; the file is held for the run's life (see live_run.cpp), so a
// reader that finds it unheld knows the run is gone.
#pragma once

#include "handshake/answer_count.hpp"
#include "text/args.hpp"

namespace stub_vop {

// Publishes this run's file once, in a directory that the test named; nothing without one, or
// when that directory is not there. Otherwise a file that cannot be made is the entry at fault
// and why: a run that waited unlisted could be seen and ended by no helper, so the caller
// refuses it.
CountError announce_waiting_run(const ArgList& words);
// Takes the file away as the run ends by itself; safe in a signal handler.
void withdraw_waiting_run();

}  // namespace stub_vop
