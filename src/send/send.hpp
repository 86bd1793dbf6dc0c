// The `send` command: once the whole input is taken, acknowledge the message.
#pragma once

#include <string_view>

namespace stub_vop {

void send_message(std::string_view message);

}  // namespace stub_vop
