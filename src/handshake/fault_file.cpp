// The fault-file lookup over the platform's file primitives, and the answer that a fault file
// gives in place of its command's.
#include "handshake/fault_file.hpp"

#include <cstring>

#include "console/console.hpp"
#include "handshake/handshake.hpp"
#include "platform/path.hpp"
#include "platform/platform.hpp"
#include "text/decimal.hpp"
#include "text/render.hpp"
#include "text/text_sink.hpp"

namespace stub_vop {
namespace {

constexpr std::string_view kPrefix = "fault-";

// One byte more than a usable file may hold, so that a larger one shows. Static: it does not
// fit a small stack, and costs nothing until a file is read into it.
char content[kMaxFaultFileSize + 1];
char fault_path[platform::kMaxPath];
char taken_path[platform::kMaxPath + 48];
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
    found.read_error = read.error;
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

// Holds one output line of a fault file with its line feed, so that it reaches its stream in
// one write. Static: a line may be as long as the file.
char fault_line[kMaxFaultFileSize + 1];

void write_diagnostic_chunk(void*, std::string_view chunk) {
  print_diagnostic({chunk});
}

}  // namespace

FoundFault find_fault(std::string_view command) {
  FoundFault found;
  // On only with an explicit directory, as the call log: a stray fault file in whatever
  // directory the program runs in never changes a reply.
  const auto directory = explicit_directory();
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
  const bool read = read_fault(taken_path, found);
  (void)platform::remove_file(taken_path);
  if (!read) found.state = FoundFault::State::none;
  return found;
}

void refuse_fault_file(const FoundFault& found) {
  const FaultFileError& error = found.parsed.error;
  const FaultEntry& entry = error.entry;
  char number[24];
  TextSink line(write_diagnostic_chunk, nullptr);
  line.add("stub-vop: ");
  line.add(found.path);
  if (error.problem != FaultProblem::too_large && error.problem != FaultProblem::unreadable) {
    line.add(":");
    line.add({number, format_decimal(error.line, number)});
  }
  line.add(": ");
  switch (error.problem) {
    case FaultProblem::unreadable: {
      char reason[256];
      line.add("cannot be read: ");
      line.add({reason, platform::describe_error(found.read_error, reason)});
      break;
    }
    case FaultProblem::none:
    case FaultProblem::too_large:
      line.add("larger than 64 KiB");
      break;
    case FaultProblem::unknown_key:
      line.add("unknown key ");
      render_word(entry.key_text, line);
      line.add(" (the keys are status, stdout, stderr, delay, hang and once)");
      break;
    case FaultProblem::not_decimal:
      line.add(entry.key_text);
      line.add(" takes a decimal number from ");
      line.add(fault_range_text(entry.key));
      if (entry.has_value) {
        line.add(", not ");
        render_word(entry.value, line);
      }
      break;
    case FaultProblem::out_of_range:
      line.add(entry.key_text);
      line.add(" ");
      line.add(entry.value);
      line.add(" is out of range (");
      line.add(fault_range_text(entry.key));
      line.add(")");
      break;
    case FaultProblem::value_not_allowed:
      line.add(entry.key_text);
      line.add(" takes no value, found ");
      render_word(entry.value, line);
      break;
  }
  line.add("\n");
  line.flush();
  exit_with(kStatusRefused);
}

void answer_from_fault(const FoundFault& found) {
  const Fault& fault = found.parsed.fault;
  if (fault.delay != 0) sleep_for(Duration::from_milliseconds(fault.delay));
  FaultEntries entries(found.content);
  FaultEntry entry;
  while (entries.next(entry)) {
    if (entry.key != FaultKey::stdout_line && entry.key != FaultKey::stderr_line) continue;
    // A bare key has no text at all, not even a place for one.
    if (!entry.value.empty()) std::memcpy(fault_line, entry.value.data(), entry.value.size());
    fault_line[entry.value.size()] = '\n';
    const std::string_view text(fault_line, entry.value.size() + 1);
    if (entry.key == FaultKey::stdout_line) {
      print_reply({text});
    } else {
      print_diagnostic({text});
    }
  }
  // As listen waits: idle until killed.
  if (fault.hang) stay_idle();
  exit_with(fault.status);
}

}  // namespace stub_vop
