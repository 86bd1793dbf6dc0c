// The fault files' record in the state directory, over the platform's file steps.
#include "handshake/fault_record.hpp"

#include <cstring>
#include <span>

#include "handshake/answer_count.hpp"
#include "handshake/handshake.hpp"
#include "platform/path.hpp"
#include "platform/platform.hpp"
#include "platform/scratch.hpp"
#include "text/decimal.hpp"

namespace stub_vop {
namespace {

// ".stub-vop" and names in it are formed in the scratch buffers of those uses: paths as long
// as the file system takes do not fit a small stack.
using scratch::Use;

// "<state>/<name>.<16 hex digits><end>" into `out`; false when it does not fit.
bool form_path(const char* state_path, std::string_view name, std::uint64_t identity,
               std::string_view end, std::span<char> out) {
  char file[64 + 16 + 16];
  if (name.size() + 1 + 16 + end.size() > sizeof(file)) return false;
  char* at = file;
  std::memcpy(at, name.data(), name.size());
  at += name.size();
  *at++ = '.';
  at += format_hex16(identity, at);
  std::memcpy(at, end.data(), end.size());
  at += end.size();
  return join_path(state_path, {file, static_cast<std::size_t>(at - file)}, out);
}

// Whether anything is at `path`; a look that fails says no.
bool is_there(const char* path) {
  platform::EntryKind kind;
  return platform::look_at(path, kind).ok() && kind != platform::EntryKind::nothing;
}

// Whether an entry of the state directory is the copy of a version of `name`.
struct OtherVersion {
  std::string_view name;
  bool found = false;
};

void see_version(void* context, std::string_view entry) {
  OtherVersion& other = *static_cast<OtherVersion*>(context);
  const std::size_t stem = other.name.size() + 1 + 16;
  if (entry.size() <= stem || !entry.starts_with(other.name) || entry[other.name.size()] != '.') {
    return;
  }
  const std::string_view end = entry.substr(stem);
  if (end == kFirstVersionEnd || end == kLaterVersionEnd) other.found = true;
}

}  // namespace

std::uint64_t fault_version(std::uint64_t file_identity, std::string_view content) {
  // FNV-1a over the content.
  std::uint64_t hash = 0xcbf29ce484222325ull;
  for (const char c : content) {
    hash = (hash ^ static_cast<unsigned char>(c)) * 0x100000001b3ull;
  }
  return file_identity ^ hash;
}

std::uint64_t case_identity(std::uint64_t version, std::size_t index) {
  return version ^ (static_cast<std::uint64_t>(index) * 0x9e3779b97f4a7c15ull);
}

VersionOrder keep_fault_version(std::string_view directory, std::string_view name,
                                std::uint64_t version, std::string_view content) {
  const scratch::Lease state(Use::state_path);
  const scratch::Lease first(Use::fault_copy_path);
  const scratch::Lease later(Use::later_copy_path);
  const char* const state_path = state.data();
  const char* const first_path = first.data();
  const char* const later_path = later.data();
  if (!join_path(directory, kStateDirectory, state.bytes()) ||
      !form_path(state_path, name, version, kFirstVersionEnd, first.bytes())) {
    return VersionOrder::unknown;
  }
  if (is_there(first_path)) return VersionOrder::first;
  if (!form_path(state_path, name, version, kLaterVersionEnd, later.bytes())) {
    return VersionOrder::unknown;
  }
  if (is_there(later_path)) return VersionOrder::later;
  // The first run to read this version: it is a later one when a copy of another is there.
  if (keep_state_directory(state_path).problem != CountError::Problem::none) {
    return VersionOrder::unknown;
  }
  OtherVersion other{name};
  platform::list_directory(state_path, see_version, &other);
  const char* path = other.found ? later_path : first_path;
  const std::string_view file_name(path + std::strlen(state_path) + 1);
  // Whole or not at all; a run that made the same copy at the same time leaves it as it is.
  HeldRecord held;
  (void)create_record(state_path, file_name, path, content, held);
  return other.found ? VersionOrder::later : VersionOrder::first;
}

void mark_case_answered(std::string_view directory, std::string_view name, std::uint64_t case_id) {
  const scratch::Lease state(Use::state_path);
  const scratch::Lease mark_path(Use::fault_copy_path);
  const char* const state_path = state.data();
  if (!join_path(directory, kStateDirectory, state.bytes()) ||
      !form_path(state_path, name, case_id, kAnsweredEnd, mark_path.bytes()) ||
      is_there(mark_path.data())) {
    return;
  }
  if (keep_state_directory(state_path).problem != CountError::Problem::none) return;
  platform::File mark;
  platform::EntryKind kind;
  (void)platform::open_or_create(mark_path.data(), mark, kind);
}

}  // namespace stub_vop
