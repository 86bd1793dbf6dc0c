// The fired record's policy, written once over the platform's steps.
#include "handshake/handshake.hpp"

#include "platform/platform.hpp"

namespace stub_vop {
namespace {

// The temporary of a record in place, held until the event has been announced.
platform::Temporary held;

}  // namespace

bool create_record(const char* path, std::string_view content) {
  // The record must appear whole or not at all: a process killed half-way (a time-out, a
  // file-size limit, a full disk) must not leave an empty record that spends the arming
  // unseen. So the content goes into a file of this run's own first, and a link gives it the
  // record's name; the link fails if anything is already there, which keeps the record
  // exclusive. A file with no name is best, as nothing of it outlives the run; a named one,
  // after the ones that killed runs left are cleared away, where there is none.
  for (const bool named : {false, true}) {
    platform::Temporary temporary;
    platform::Opened opened;
    if (named) {
      platform::remove_stale_temporaries(path);
      opened = platform::open_named_temporary(path, temporary);
    } else {
      opened = platform::open_unnamed_temporary(path, temporary);
    }
    if (opened == platform::Opened::unsupported) continue;
    if (opened == platform::Opened::failed) return false;
    if (!platform::write_temporary(temporary, content)) {
      platform::close_temporary(temporary);
      return false;
    }
    const std::size_t links_before = named ? platform::link_count(temporary) : 0;
    platform::Linked linked = platform::link_temporary(temporary, path);
    // On a network file system a link that was made can still report the name taken (the
    // reply to a retried request): one link more on the temporary than before shows that it
    // was this link that took the name.
    if (linked == platform::Linked::taken && platform::link_count(temporary) > links_before) {
      linked = platform::Linked::made;
    }
    if (linked == platform::Linked::made) {
      held = temporary;
      return true;
    }
    platform::close_temporary(temporary);
    if (linked != platform::Linked::unsupported) return false;
    // Only a file system with no links at all has the record made without one.
    if (named) return platform::create_without_links(path, content);
  }
  return false;
}

void release_record() {
  if (held.handle != -1) platform::close_temporary(held);
}

}  // namespace stub_vop
