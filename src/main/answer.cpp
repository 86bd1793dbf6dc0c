// Answering from a fault file.
#include "main/answer.hpp"

#include <cstring>
#include <span>

#include "console/console.hpp"
#include "handshake/call_log.hpp"
#include "handshake/handshake.hpp"
#include "handshake/live_run.hpp"
#include "platform/path.hpp"
#include "platform/platform.hpp"
#include "platform/scratch.hpp"
#include "text/base64.hpp"
#include "text/text_sink.hpp"

namespace stub_vop {
namespace {

// One output line of a fault file with its line feed, or the bytes a `-bytes` value gives, is
// formed in the scratch buffer of that use, so that it reaches its stream in one write: a line
// may be as long as the file.
static_assert(scratch::region(scratch::Use::answer_line).size >= kMaxFaultFileSize + 1 &&
              scratch::region(scratch::Use::answer_line).size >=
                  decoded_base64_length(kMaxFaultFileSize));

// `text` with its line feed, in `buffer`, so that the line goes out in one write.
std::string_view with_line_feed(std::string_view text, char* buffer) {
  // A bare key has no text at all, not even a place for one.
  if (!text.empty()) std::memcpy(buffer, text.data(), text.size());
  buffer[text.size()] = '\n';
  return {buffer, text.size() + 1};
}

// The bytes of a `-bytes` line of a usable plan, in `buffer`.
std::string_view bytes_of(const FaultLine& line, std::span<char> buffer) {
  return {buffer.data(), decode_base64(line.text, buffer).value_or(0)};
}

// The answer whose `on-term status` ends the run when it is asked to, and a line of its own for
// that end, which comes only while the run waits, never while it writes.
FaultAnswer ending_answer;
char ending_line[kMaxFaultFileSize + 1];

// The end on a termination request: the call log's line of a run that had none yet, the
// `on-term` lines in order, each in one write, then the status. Only what a signal handler may
// do: system calls on files, writes, the run file's removal and the exit, over buffers that
// nothing else uses while the run waits. A write that fails changes nothing: the run is ending
// as it was asked to.
[[noreturn]] void end_on_request() {
  // A `send` ended while its input comes has its line all the same, before the lines.
  record_kept_call();
  for (const FaultLine line : ending_answer.lines) {
    if (line.key != FaultKey::on_term) continue;
    if (line.term != TermWord::stdout_line && line.term != TermWord::stderr_line) continue;
    std::size_t written = 0;
    (void)write_all(
        line.term == TermWord::stdout_line ? platform::kStandardOutput : platform::kStandardError,
        with_line_feed(line.text, ending_line), written);
  }
  withdraw_waiting_run();
  platform::exit_process(ending_answer.on_term_status);
}

// The same end without the rest of its lines, when their writes hold it: the run file goes and
// the status comes.
[[noreturn]] void end_held_on_request() {
  withdraw_waiting_run();
  platform::exit_process(ending_answer.on_term_status);
}

}  // namespace

void arm_termination(const FaultAnswer& answer) {
  if (answer.on_term == FaultAnswer::OnTerm::default_action) return;
  if (answer.on_term == FaultAnswer::OnTerm::ignore) {
    platform::handle_termination({platform::Termination::Kind::ignore, nullptr});
    return;
  }
  ending_answer = answer;
  platform::handle_termination(
      {platform::Termination::Kind::end, end_on_request, end_held_on_request});
}

void write_answer(const FaultAnswer& answer) {
  for (const FaultLine line : answer.lines) {
    switch (line.key) {
      case FaultKey::delay:
        // At its place: what stands above it is out before the wait.
        if (line.number != 0) sleep_for(Duration::from_milliseconds(line.number));
        break;
      case FaultKey::stdout_line:
      case FaultKey::stderr_line: {
        const scratch::Lease answer_line(scratch::Use::answer_line);
        const std::string_view text = with_line_feed(line.text, answer_line.data());
        if (line.key == FaultKey::stdout_line) {
          print_reply({text});
        } else {
          print_diagnostic({text});
        }
        break;
      }
      // Exactly the bytes, in one write: what comes after them (a line on the other stream, a
      // delay, the end) finds them out already, line feed or not.
      case FaultKey::stdout_text:
        print_reply_now({line.text});
        break;
      case FaultKey::stderr_text:
        print_diagnostic({line.text});
        break;
      case FaultKey::stdout_bytes: {
        const scratch::Lease answer_line(scratch::Use::answer_line);
        print_reply_now({bytes_of(line, answer_line.bytes())});
        break;
      }
      case FaultKey::stderr_bytes: {
        const scratch::Lease answer_line(scratch::Use::answer_line);
        print_diagnostic({bytes_of(line, answer_line.bytes())});
        break;
      }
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
  {
    // The file's path, formed again where the run found the file: the memory it was read by
    // went to the call log's line. The line takes a copy.
    const scratch::Lease path(scratch::Use::fault_path);
    if (join_path(named_directory().value_or(std::string_view{}), found.name, path.bytes())) {
      line.add(std::string_view(path.data()));
    }
  }
  if (counted) {
    const CountPaths again = count_paths_again(found);
    describe_count_error(found.count, {reason, reason_length}, line);
  } else {
    describe_fault_problem(error, {reason, reason_length}, line);
  }
  line.add("\n");
  // The sink writes its last chunk as it goes out of scope, before the run ends.
  return RunEnd::with_status(kStatusRefused);
}

}  // namespace stub_vop
