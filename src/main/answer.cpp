// Answering from a fault file.
#include "main/answer.hpp"

#include <cstring>

#include "console/console.hpp"
#include "platform/platform.hpp"
#include "text/base64.hpp"
#include "text/text_sink.hpp"

namespace stub_vop {
namespace {

// Holds one output line of a fault file with its line feed, or the bytes a `-bytes` value
// gives, so that it reaches its stream in one write. Static: a line may be as long as the file.
char answer_line[kMaxFaultFileSize + 1];
static_assert(decoded_base64_length(kMaxFaultFileSize) <= sizeof(answer_line));

// The bytes of a `-bytes` entry of a usable file, in answer_line.
std::string_view bytes_of(const FaultEntry& entry) {
  return {answer_line, decode_base64(entry.value, answer_line).value_or(0)};
}

}  // namespace

void write_answer(const FaultAnswer& answer) {
  FaultEntries entries(answer.body);
  FaultEntry entry;
  while (entries.next(entry)) {
    switch (entry.key) {
      case FaultKey::delay: {
        // At its place: what stands above it is out before the wait.
        const std::uint32_t milliseconds = entry_number(entry);
        if (milliseconds != 0) sleep_for(Duration::from_milliseconds(milliseconds));
        break;
      }
      case FaultKey::stdout_line:
      case FaultKey::stderr_line: {
        // A bare key has no text at all, not even a place for one.
        if (!entry.value.empty()) std::memcpy(answer_line, entry.value.data(), entry.value.size());
        answer_line[entry.value.size()] = '\n';
        const std::string_view text(answer_line, entry.value.size() + 1);
        if (entry.key == FaultKey::stdout_line) {
          print_reply({text});
        } else {
          print_diagnostic({text});
        }
        break;
      }
      // Exactly the bytes, in one write: what comes after them (a line on the other stream, a
      // delay, the end) finds them out already, line feed or not.
      case FaultKey::stdout_text:
        print_reply_now({entry.value});
        break;
      case FaultKey::stderr_text:
        print_diagnostic({entry.value});
        break;
      case FaultKey::stdout_bytes:
        print_reply_now({bytes_of(entry)});
        break;
      case FaultKey::stderr_bytes:
        print_diagnostic({bytes_of(entry)});
        break;
      default:
        break;
    }
  }
}

RunEnd answer_end(const FaultAnswer& answer) {
  if (answer.ends_by_signal) return RunEnd::by_signal(answer.signal);
  // As listen waits: idle until killed.
  if (answer.hang) return RunEnd::waiting();
  return RunEnd::with_status(answer.status);
}

RunEnd refuse_fault_file(const FoundFault& found) {
  const FaultFileError& error = found.error;
  const bool counted = found.count.problem != CountError::Problem::none;
  const int code = counted ? found.count.system.code : error.system_error;
  char reason[256];
  const std::size_t reason_length = code != 0 ? platform::describe_error(code, reason) : 0;
  TextSink line(print_diagnostic_chunk, nullptr);
  line.add("stub-vop: ");
  line.add(found.path);
  if (counted) {
    describe_count_error(found.count, {reason, reason_length}, line);
  } else {
    describe_fault_problem(error, {reason, reason_length}, line);
  }
  line.add("\n");
  // The sink writes its last chunk as it goes out of scope, before the run ends.
  return RunEnd::with_status(kStatusRefused);
}

}  // namespace stub_vop
