// The `api --adapter mobile` commands: bind, seed, listen and poll.
#pragma once

#include <string_view>

namespace stub_vop {

// Fixture data that the software under test reads back from the bound line; nothing checks it.
inline constexpr std::string_view kApiToken = "mock-gw-secret";

void adapter_bind(std::string_view bound_value);
void adapter_seed();
[[noreturn]] void adapter_listen();
void adapter_poll();

}  // namespace stub_vop
