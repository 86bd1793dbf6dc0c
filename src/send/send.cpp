// The `send` command.
#include "send/send.hpp"

#include "console/console.hpp"

namespace stub_vop {

void send_message(std::string_view message) {
  // The acknowledgement waits for the end of the input, however that end comes: a read error
  // or input that is not text counts as an end like any other, so the outcome is not looked at.
  (void)drain_stdin();
  print_reply({"QUEUED:", message, "\n"});
}

}  // namespace stub_vop
