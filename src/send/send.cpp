// The `send` command.
#include "send/send.hpp"

#include "console/console.hpp"

namespace stub_vop {

void send_message(std::string_view message) {
  // The dispatcher has read the input to its end before this runs (the row reads its input),
  // so the acknowledgement never comes before the input has ended.
  print_reply({"QUEUED:", message, "\n"});
}

}  // namespace stub_vop
