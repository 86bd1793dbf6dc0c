// The fault-file lookup over the platform's file primitives.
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
char taken_path[platform::kMaxPath + 48];
// Defined last, so that the compiler places them first, beside the handshake directory's
// variable: every run with a named directory forms the name and the path, and the first bytes
// of the path then share a page of memory with what the run touches anyway.
char fault_path[platform::kMaxPath];
char fault_name[32];

// Reads the file at `path`; false when there is none to read.
bool read_fault(const char* path, FoundFault& found) {
  const platform::FileRead read = platform::read_regular_file(path, content);
  if (read.status == platform::FileRead::Status::absent) return false;
  if (read.status == platform::FileRead::Status::failed) {
    // The test put a file there: answering as if it were not would pass its test for the wrong
    // reason.
    found.state = FoundFault::State::wrong;
    found.parsed.error.problem = FaultProblem::unreadable;
    found.parsed.error.system_error = read.error;
    return true;
  }
  found.content = {content, read.size};
  found.parsed = parse_fault(found.content);
  found.state = found.parsed.error.problem == FaultProblem::none ? FoundFault::State::usable
                                                                 : FoundFault::State::wrong;
  return true;
}

// "<path>.<number>.taken": beside the file, under a name that no other run takes at the same
// time, and that no command's lookup would find.
bool taken_name(const char* path) {
  const std::size_t length = std::strlen(path);
  char suffix[40] = ".";
  std::size_t suffix_length = 1;
  suffix_length += format_decimal(platform::unique_number(), suffix + 1);
  std::memcpy(suffix + suffix_length, ".taken", 6);
  suffix_length += 6;
  if (length + suffix_length >= sizeof(taken_path)) return false;
  std::memcpy(taken_path, path, length);
  std::memcpy(taken_path + length, suffix, suffix_length);
  taken_path[length + suffix_length] = '\0';
  return true;
}

}  // namespace

FoundFault find_fault(std::string_view command) {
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
  found.path = fault_path;
  if (!read_fault(fault_path, found)) return found;
  if (found.state != FoundFault::State::usable || !found.parsed.fault.once) return found;
  // Of all the runs that read a `once` file, the one whose rename succeeds has it; the others
  // go on as if it had never been there. What the taker uses is what it renamed, read again,
  // in case the test replaced the file in between.
  found.state = FoundFault::State::none;
  if (!taken_name(fault_path) || !platform::rename_file(fault_path, taken_path)) return found;
  // Gone again in between (the test removed it): still no fault.
  (void)read_fault(taken_path, found);
  (void)platform::remove_file(taken_path);
  return found;
}

}  // namespace stub_vop
