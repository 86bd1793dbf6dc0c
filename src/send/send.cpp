// The `send` command.
#include "send/send.hpp"

namespace stub_vop {

void send_take_input(InputWatcher watcher) {
  // Its outcome changes nothing: any end of the input is the end.
  (void)drain_stdin(watcher);
}

void send_message(std::string_view message) {
  // The run took the input to its end before this (send_take_input), so the acknowledgement
  // never comes before the input has ended.
  print_reply({"QUEUED:", message, "\n"});
}

}  // namespace stub_vop
