// The send room: the `send` command, which takes its input to the end before it answers.
#pragma once

#include <string_view>

#include "console/console.hpp"

namespace stub_vop {

// The command's first step, before its run is logged or answered: reads standard input to its
// end, showing every piece to `watcher`. Whatever ends the input (its end, a read error) ends
// the step, so a caller's write never meets a pipe closed early, faulted run or not.
void send_take_input(InputWatcher watcher);
void send_message(std::string_view message);

}  // namespace stub_vop
