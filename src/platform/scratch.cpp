// The program's fixed buffers, and the check of their leases where a build asks for it.
#include "platform/scratch.hpp"

#if STUB_VOP_LEASE_CHECKS
#include <cstdio>
#include <cstdlib>
#endif

namespace stub_vop::scratch {

alignas(64) char storage[layout::kEnd];

#if STUB_VOP_LEASE_CHECKS
namespace {

static_assert(kUses <= 32);
std::uint32_t under_way = 0;

}  // namespace

void take(Use use) {
  for (std::size_t other = 0; other < kUses; ++other) {
    if ((under_way >> other & 1) != 0 && !apart(use, static_cast<Use>(other))) {
      std::fprintf(stderr, "stub-vop: scratch use %u taken while use %u holds its memory\n",
                   static_cast<unsigned>(use), static_cast<unsigned>(other));
      std::abort();
    }
  }
  under_way |= std::uint32_t{1} << static_cast<unsigned>(use);
}

void give_back(Use use) {
  under_way &= ~(std::uint32_t{1} << static_cast<unsigned>(use));
}
#endif

}  // namespace stub_vop::scratch
