// The answer count, over the platform's file steps.
#include "handshake/answer_count.hpp"

#include <cstring>
#include <span>

#include "platform/path.hpp"
#include "platform/scratch.hpp"
#include "text/decimal.hpp"

namespace stub_vop {
namespace {

// "<directory>/.stub-vop" and "<directory>/.stub-vop/fault-<command>.<16 hex digits>" are
// formed in scratch buffers (CountPaths): paths as long as the file system takes do not fit a
// small stack.

CountError at(CountError::Problem problem, const char* path, platform::Result system = {}) {
  return {problem, path, system};
}

// The kind of entry that is in the way of a directory or a count, as its problem.
CountError in_the_way(platform::EntryKind kind, const char* path, bool directory) {
  if (kind == platform::EntryKind::link) return at(CountError::Problem::a_link, path);
  return at(directory ? CountError::Problem::not_a_directory : CountError::Problem::not_a_file,
            path);
}

}  // namespace

CountError keep_state_directory(const char* path) {
  platform::Result made{};
  for (int attempt = 0; attempt < 2; ++attempt) {
    platform::EntryKind kind;
    if (const auto looked = platform::look_at(path, kind); !looked.ok()) {
      return at(CountError::Problem::system, path, looked);
    }
    if (kind == platform::EntryKind::directory) return {};
    if (kind != platform::EntryKind::nothing) return in_the_way(kind, path, true);
    made = platform::make_directory(path);
    if (made.ok()) return {};
    // Another run may have made it in between: the next look tells.
  }
  return at(CountError::Problem::system, path, made);
}

namespace {

// The count's path for the fault file `name` with `identity` in the state directory's; false
// when it cannot be formed.
bool form_count_path(const char* state_path, std::string_view name, std::uint64_t identity,
                     std::span<char> count_path) {
  const std::size_t length = std::strlen(state_path);
  if (length + 1 + name.size() + 1 + 16 + 1 > count_path.size()) return false;
  std::memcpy(count_path.data(), state_path, length);
  char* end = count_path.data() + length;
  *end++ = platform::path_separator();
  std::memcpy(end, name.data(), name.size());
  end += name.size();
  *end++ = '.';
  end += format_hex16(identity, end);
  *end = '\0';
  return true;
}

// With the count open and locked: this run's turn, and the byte that says it is taken.
TakenTurn count_under_lock(const platform::File& count, const char* count_path,
                           std::uint64_t turns) {
  TakenTurn taken;
  platform::FileState state;
  if (const auto known = platform::file_state(count, state); !known.ok()) {
    taken.error = at(CountError::Problem::system, count_path, known);
    return taken;
  }
  // A second name would let whatever is written there change the count, and a count past the
  // answers was never written by a run: either way, no run could tell its turn.
  if (state.links != 1) {
    taken.error = at(CountError::Problem::other_names, count_path);
    return taken;
  }
  if (state.size > turns) {
    taken.error = at(CountError::Problem::past_turns, count_path);
    return taken;
  }
  taken.turn = state.size;
  // Every answer used: the count stays as it is, however many runs come after.
  if (state.size == turns) return taken;
  // A byte that did not go in (a full disk) is a turn not taken: answering anyway would give
  // this answer to the next run too.
  if (const auto wrote = platform::append(count, "1"); !wrote.ok()) {
    taken.error = at(CountError::Problem::system, count_path, wrote);
  }
  return taken;
}

}  // namespace

CountPaths::CountPaths(std::string_view directory, std::string_view name, std::uint64_t identity)
    : formed_(join_path(directory, kStateDirectory, state_.bytes()) &&
              form_count_path(state_.data(), name, identity, count_.bytes())) {}

TakenTurn take_turn(std::string_view directory, std::string_view name, std::uint64_t identity,
                    std::uint64_t turns) {
  TakenTurn taken;
  const CountPaths paths(directory, name, identity);
  const char* const state_path = paths.state();
  const char* const count_path = paths.count();
  if (!paths.formed()) {
    taken.error = {CountError::Problem::too_long, directory, {}};
    return taken;
  }
  if (taken.error = keep_state_directory(state_path);
      taken.error.problem != CountError::Problem::none) {
    return taken;
  }
  platform::File count;
  platform::EntryKind kind;
  if (const auto opened = platform::open_or_create(count_path, count, kind); !opened.ok()) {
    taken.error = at(CountError::Problem::system, count_path, opened);
    return taken;
  }
  if (!count.is_open()) {
    taken.error = in_the_way(kind, count_path, false);
    return taken;
  }
  // The append lock keeps every other run out from the look at the size to the byte that raises
  // it, and goes with the process however it ends. Without it two runs could take one turn.
  platform::AppendLock lock;
  if (const auto locked = platform::lock_for_append(count, lock); !locked.ok()) {
    taken.error = at(CountError::Problem::system, count_path, locked);
    return taken;
  }
  taken = count_under_lock(count, count_path, turns);
  return taken;
}

void describe_count_error(const CountError& error, std::string_view system_message, TextSink& out) {
  out.add(": cannot keep the count of its answers in ");
  describe_state_problem(error, system_message, out);
}

void describe_state_problem(const CountError& error, std::string_view system_message,
                            TextSink& out) {
  out.add(error.path);
  out.add(": ");
  switch (error.problem) {
    case CountError::Problem::system:
      out.add(error.system.step);
      out.add(": ");
      out.add(system_message);
      break;
    case CountError::Problem::not_a_directory:
      out.add("not a directory");
      break;
    case CountError::Problem::a_link:
      out.add("a link, which is never followed");
      break;
    case CountError::Problem::not_a_file:
      out.add("not a regular file");
      break;
    case CountError::Problem::other_names:
      out.add("the file has other names (hard links)");
      break;
    case CountError::Problem::past_turns:
      out.add("it counts more answers than the fault file has");
      break;
    case CountError::Problem::too_long:
      out.add("the path is too long");
      break;
    case CountError::Problem::none:
      break;
  }
}

}  // namespace stub_vop
