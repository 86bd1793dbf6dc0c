// The fired record's policy, written once over the platform's steps: how the record is
// published, what its temporary is called and which leftovers are this program's to remove.
#include <cstring>

#include "handshake/handshake.hpp"
#include "platform/path.hpp"
#include "platform/platform.hpp"
#include "text/decimal.hpp"

namespace stub_vop {
namespace {

// A named temporary is "<record>.<16 lowercase hexadecimal digits>.tmp" on every platform.
// Exactly that form is removed as a leftover: a test's own file beside the record (a
// "event-emitted.backup.tmp") is never touched.
constexpr std::string_view kTemporaryEnd = ".tmp";
constexpr std::size_t kTagDigits = 16;
constexpr std::size_t kTemporaryExtra = 1 + kTagDigits + kTemporaryEnd.size();

bool is_temporary_of(std::string_view entry, std::string_view record) {
  if (entry.size() != record.size() + kTemporaryExtra || !entry.starts_with(record) ||
      entry[record.size()] != '.' || !entry.ends_with(kTemporaryEnd)) {
    return false;
  }
  for (std::size_t i = record.size() + 1; i < record.size() + 1 + kTagDigits; ++i) {
    const char c = entry[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The one name a run's temporary has, and the paths of leftovers while they are cleared: one
// buffer, since a run makes at most one temporary and clears leftovers only before making it.
char temporary_path[platform::kMaxPath + kTemporaryExtra];

// The record's directory and name, for the steps that work on the directory itself.
struct RecordPlace {
  std::string_view directory;
  std::string_view name;
};

void remove_if_stale(void* place, std::string_view entry) {
  const RecordPlace& record = *static_cast<const RecordPlace*>(place);
  if (!is_temporary_of(entry, record.name)) return;
  if (join_path(record.directory, entry, temporary_path)) {
    platform::remove_unless_held(temporary_path);
  }
}

// "<record>.<tag>.tmp" beside the record, with a tag that no other run is likely to draw.
bool name_temporary(const char* record_path) {
  const std::size_t length = std::strlen(record_path);
  if (length + kTemporaryExtra >= sizeof(temporary_path)) return false;
  char* at = temporary_path;
  std::memcpy(at, record_path, length);
  at += length;
  *at++ = '.';
  at += format_hex16(platform::unique_number(), at);
  std::memcpy(at, kTemporaryEnd.data(), kTemporaryEnd.size());
  at[kTemporaryEnd.size()] = '\0';
  return true;
}

// A named temporary of this run's own, after clearing the ones that killed runs left. The
// exclusive create turns a clash of tags into another draw.
platform::Opened open_named(RecordPlace record, const char* record_path, platform::Temporary& out) {
  platform::list_directory(record.directory, remove_if_stale, &record);
  for (int attempt = 0; attempt < 8; ++attempt) {
    if (!name_temporary(record_path)) return platform::Opened::failed;
    const platform::Opened opened = platform::open_named_temporary(temporary_path, out);
    if (opened != platform::Opened::exists) return opened;
  }
  return platform::Opened::failed;
}

// The temporary of a record in place, held until the event has been announced.
platform::Temporary held;

}  // namespace

bool create_record(std::string_view directory, std::string_view name, const char* path,
                   std::string_view content) {
  // The record must appear whole or not at all: a process killed half-way (a time-out, a
  // file-size limit, a full disk) must not leave an empty record that spends the arming
  // unseen. So the content goes into a file of this run's own first, and a link gives it the
  // record's name; the link fails if anything is already there, which keeps the record
  // exclusive. A file with no name is best, as nothing of it outlives the run; a named one,
  // after the ones that killed runs left are cleared away, where there is none.
  for (const bool named : {false, true}) {
    platform::Temporary temporary;
    const platform::Opened opened = named ? open_named({directory, name}, path, temporary)
                                          : platform::open_unnamed_temporary(directory, temporary);
    if (opened == platform::Opened::unsupported) continue;
    if (opened != platform::Opened::done) return false;
    if (!platform::write_temporary(temporary, content).ok()) {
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
    // Only a file system with no links at all has the record made without one; where that
    // needs a temporary, it is a named one of the same form.
    if (named)
      return name_temporary(path) && platform::create_without_links(path, temporary_path, content);
  }
  return false;
}

void release_record() {
  if (held.handle != -1) platform::close_temporary(held);
}

}  // namespace stub_vop
