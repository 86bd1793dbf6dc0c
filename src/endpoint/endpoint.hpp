// The `endpoint` commands: the endpoint list, the digest snapshots and the follow stream.
#pragma once

#include <string_view>

namespace stub_vop {

void endpoint_list();
void endpoint_digest();
void endpoint_digest_after(std::string_view after);
[[noreturn]] void endpoint_digest_follow();

}  // namespace stub_vop
