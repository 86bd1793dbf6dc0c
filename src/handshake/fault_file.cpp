// The fault-file lookup and the count of answers used, over the platform's file primitives.
#include "handshake/fault_file.hpp"

#include <cstring>

#include "handshake/handshake.hpp"
#include "platform/path.hpp"
#include "platform/platform.hpp"
#include "text/decimal.hpp"

namespace stub_vop {
namespace {

constexpr std::string_view kPrefix = "fault-";

// One byte more than a usable file may hold, so that a larger one shows. Static: it does not
// fit a small stack, and costs nothing until a file is read into it.
char content[kMaxFaultFileSize + 1];
char count_path[platform::kMaxPath + 64];
// Defined last, so that the compiler places them first among this file's zero-filled buffers
// (GCC lays them out in the reverse of the order they are defined in): a run with a named
// directory forms the name and the path, and the name and the first bytes of the path share
// one page, one page fault rather than two. That page is not the handshake directory
// variable's (that one is among the initialized data): it holds the end of the call log's line
// storage, which a run seldom reaches.
char fault_path[platform::kMaxPath];
char fault_name[32];

// FNV-1a over the content: a file written again with other content is another file, even
// where the file system's times are too coarse to tell.
std::uint64_t hash_of(std::string_view bytes) {
  std::uint64_t hash = 0xcbf29ce484222325ull;
  for (const char c : bytes) {
    hash = (hash ^ static_cast<unsigned char>(c)) * 0x100000001b3ull;
  }
  return hash;
}

// Takes this run's turn from the count of the file's answers used so far, kept in
// "<directory>/.stub-vop/fault-<command>.<16 hex digits>". A file put in its place, or written
// again, has another name there, so it starts afresh. 0, the system's error code, or -1 where
// no such path can be formed (nor, then, the fault file's own).
int take_turn(std::string_view directory, std::string_view name, std::uint64_t identity,
              std::uint64_t turns, std::uint64_t& turn) {
  if (!join_path(directory, kStateDirectory, count_path)) return -1;
  const std::size_t length = std::strlen(count_path);
  if (length + 1 + name.size() + 1 + 16 + 1 > sizeof(count_path)) return -1;
  if (const int error = platform::make_directory(count_path); error != 0) return error;
  char* at = count_path + length;
  *at++ = platform::path_separator();
  std::memcpy(at, name.data(), name.size());
  at += name.size();
  *at++ = '.';
  at += format_hex16(identity, at);
  *at = '\0';
  return platform::take_count(count_path, turns, turn);
}

}  // namespace

FoundFault find_fault(std::string_view command, const ArgList& words) {
  FoundFault found;
  // Only in a directory that the test named: a stray fault file in whatever directory the
  // program runs in never changes a reply.
  const auto directory = named_directory();
  if (!directory) return found;
  if (kPrefix.size() + command.size() >= sizeof(fault_name)) return found;
  std::memcpy(fault_name, kPrefix.data(), kPrefix.size());
  std::memcpy(fault_name + kPrefix.size(), command.data(), command.size());
  found.name = {fault_name, kPrefix.size() + command.size()};
  if (!join_path(*directory, found.name, fault_path)) return found;
  const platform::FileRead read = platform::read_regular_file(fault_path, content);
  if (read.status == platform::FileRead::Status::absent) return found;
  // The path is taken for a diagnostic, its length counted, only once a file is there: most
  // runs have none.
  found.path = fault_path;
  if (read.status == platform::FileRead::Status::failed) {
    // The test put a file there: answering as if it were not would pass its test for the wrong
    // reason.
    found.state = FoundFault::State::wrong;
    found.error = {FaultProblem::unreadable, 0, {}, read.error};
    return found;
  }
  const std::string_view text(content, read.size);
  const FaultPlan plan = parse_fault(text);
  if (plan.error.problem != FaultProblem::none) {
    found.state = FoundFault::State::wrong;
    found.error = plan.error;
    return found;
  }
  if (plan.has_when && !fault_applies(text, words)) return found;
  std::uint64_t turn = 0;
  // A file of one answer for every run needs no count.
  if (plan.turns > 1 || plan.once) {
    const int error =
        take_turn(*directory, found.name, read.identity ^ hash_of(text), plan.turns, turn);
    if (error < 0) return found;
    if (error != 0) {
      // Without the count no run could tell which answer is its own.
      found.state = FoundFault::State::wrong;
      found.error = {FaultProblem::no_count, 0, {}, error};
      return found;
    }
    // The last answer of a `once` file is had by one run, which takes the file away; the runs
    // after it find it used up (or gone) and answer as if it had never been there.
    if (plan.once && turn >= plan.turns) return found;
    if (plan.once && turn + 1 == plan.turns) platform::remove_file_if(fault_path, read.identity);
  }
  found.answer = fault_answer(text, turn);
  found.state = FoundFault::State::usable;
  return found;
}

}  // namespace stub_vop
