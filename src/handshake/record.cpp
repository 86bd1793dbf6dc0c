// The fired record's policy, written once over the platform's steps: how the record is
// published, what its temporary is called and which leftovers are this program's to remove.
#include <cstring>
#include <utility>

#include "handshake/handshake.hpp"
#include "platform/path.hpp"
#include "platform/platform.hpp"
#include "platform/scratch.hpp"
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
static_assert(scratch::region(scratch::Use::record_temporary).size ==
              platform::kMaxPath + kTemporaryExtra);

using Outcome = platform::Result::Outcome;

// The record's directory and name, for the steps that work on the directory itself, and the
// buffer of its temporary's path.
struct RecordPlace {
  std::string_view directory;
  std::string_view name;
  std::span<char> temporary_path;
};

void remove_if_stale(void* place, std::string_view entry) {
  const RecordPlace& record = *static_cast<const RecordPlace*>(place);
  if (!is_temporary_of(entry, record.name)) return;
  if (join_path(record.directory, entry, record.temporary_path)) {
    platform::remove_unless_held(record.temporary_path.data());
  }
}

// "<record>.<tag>.tmp" beside the record, with a tag that no other run is likely to draw.
bool name_temporary(const char* record_path, std::span<char> temporary_path) {
  const std::size_t length = std::strlen(record_path);
  if (length + kTemporaryExtra >= temporary_path.size()) return false;
  char* at = temporary_path.data();
  std::memcpy(at, record_path, length);
  at += length;
  *at++ = '.';
  at += format_hex16(platform::unique_number(), at);
  std::memcpy(at, kTemporaryEnd.data(), kTemporaryEnd.size());
  at[kTemporaryEnd.size()] = '\0';
  return true;
}

constexpr platform::Result kNoName = platform::Result::failure(0, "open");

// A named temporary of this run's own, after clearing the ones that killed runs left. The
// exclusive create turns a clash of tags into another draw.
platform::Result open_named(RecordPlace record, const char* record_path, platform::Temporary& out) {
  platform::list_directory(record.directory, remove_if_stale, &record);
  for (int attempt = 0; attempt < 8; ++attempt) {
    if (!name_temporary(record_path, record.temporary_path)) return kNoName;
    const platform::Result opened = platform::create_temporary(
        record.temporary_path.data(), platform::Sharing::this_run_only, out);
    // The hold tells later runs that this temporary is in use; where it cannot be had, a later
    // run may take it for stale, and this run's link then fails and the arming stays.
    if (opened.ok()) (void)platform::hold_file(out.file);
    if (!opened.is(Outcome::exists)) return opened;
  }
  return kNoName;
}

// The names that the temporary's file has, as the system counts them; 0 when it cannot tell.
std::uint64_t link_count(const platform::Temporary& temporary) {
  platform::FileState state;
  return platform::file_state(temporary.file, state).ok() ? state.links : 0;
}

// For a file system with no links at all: the record made with `content` by the platform's own
// exclusive means, never replacing anything; false, with nothing left behind, when that fails.
// Where a rename can refuse to replace, the content goes into the named temporary first, which
// the rename gives the record's name: closed before the rename, it can be left behind by a kill
// just then, for a later poll to remove. Elsewhere the record is written in place, and a kill
// between the create and the write would leave an empty record, which is why this is only for
// where there is nothing better.
bool create_without_links(const char* path, std::string_view content, const char* temporary_path) {
  const char* made = platform::kRenamesWithoutReplacing ? temporary_path : path;
  platform::File file;
  if (!platform::create_file(made, file).ok()) return false;
  const bool written = platform::append(file, content).ok();
  bool complete = file.close().ok() && written;
  if (complete && made != path) complete = platform::rename_without_replacing(made, path).ok();
  if (!complete) (void)platform::remove_file(made);
  return complete;
}

}  // namespace

bool create_record(std::string_view directory, std::string_view name, const char* path,
                   std::string_view content, HeldRecord& held) {
  // The record must appear whole or not at all: a process killed half-way (a time-out, a
  // file-size limit, a full disk) must not leave an empty record that spends the arming
  // unseen. So the content goes into a file of this run's own first, and a link gives it the
  // record's name; the link fails if anything is already there, which keeps the record
  // exclusive. A file with no name is best, as nothing of it outlives the run; a named one,
  // after the ones that killed runs left are cleared away, where there is none.
  const scratch::Lease& temporary_path = held.temporary_path;
  for (const bool named : {false, true}) {
    platform::Temporary temporary;
    const platform::Result opened =
        named ? open_named({directory, name, temporary_path.bytes()}, path, temporary)
              : platform::open_unnamed_temporary(directory, temporary);
    if (opened.is(Outcome::unsupported)) continue;
    if (!opened.ok()) return false;
    if (!platform::append(temporary.file, content).ok()) return false;
    const std::uint64_t links_before = named ? link_count(temporary) : 0;
    platform::Result linked = platform::link_temporary(temporary, path);
    // On a network file system a link that was made can still report the name taken (the
    // reply to a retried request): one link more on the temporary than before shows that it
    // was this link that took the name.
    if (linked.is(Outcome::exists) && link_count(temporary) > links_before) linked = {};
    if (linked.ok()) {
      held.temporary = std::move(temporary);
      return true;
    }
    if (!linked.is(Outcome::unsupported)) return false;
    temporary.discard();
    // Only a file system with no links at all has the record made without one; where that
    // needs a temporary, it is a named one of the same form.
    if (named) {
      return name_temporary(path, temporary_path.bytes()) &&
             create_without_links(path, content, temporary_path.data());
    }
  }
  return false;
}

}  // namespace stub_vop
