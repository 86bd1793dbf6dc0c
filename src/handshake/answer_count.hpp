// The count of a fault file's answers that runs have used, which gives each answer to exactly
// one run. It is kept in the handshake directory's hidden ".stub-vop", one file per fault file
// as the test wrote it, one byte per answer used and never more bytes than answers, so that its
// size is the count. Written once here, over the platform's small file steps.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/platform.hpp"
#include "platform/scratch.hpp"
#include "text/text_sink.hpp"

namespace stub_vop {

// The directory inside the handshake directory where the counts are kept, out of the way of a
// test's own files.
inline constexpr std::string_view kStateDirectory = ".stub-vop";

// Why a count could not be kept. Anything there that is not a directory or a count this
// program made is a mistake, never a count to go on from.
struct CountError {
  enum class Problem {
    none,
    system,  // a step failed: `system` says which and why
    not_a_directory,
    a_link,
    not_a_file,   // a directory, a fifo, a device where the count should be
    other_names,  // the count is also a file elsewhere
    past_turns,   // more bytes than the fault file has answers
    too_long,     // no such path can be formed
  };
  Problem problem = Problem::none;
  std::string_view path;  // the entry at fault: ".stub-vop" or the count
  platform::Result system;
};

// The state directory at `state_path` (".stub-vop" of the handshake directory) as a directory
// of the handshake directory's own: made where nothing is, never through a link.
CountError keep_state_directory(const char* state_path);

struct TakenTurn {
  std::uint64_t turn = 0;  // this run's, from 0; `turns` or more when every answer is used
  CountError error;
};

// The count's paths, of the fault file `name` of `directory` with `identity`, in their scratch
// buffers for as long as the object lives. Those lie in the call log line's memory: the
// diagnostic of a count that cannot be kept comes after the line, and forms them again, as
// they were, for the error's path to name.
class CountPaths {
 public:
  CountPaths(std::string_view directory, std::string_view name, std::uint64_t identity);
  bool formed() const { return formed_; }
  const char* state() const { return state_.data(); }
  const char* count() const { return count_.data(); }

 private:
  scratch::Lease state_{scratch::Use::count_state_path};
  scratch::Lease count_{scratch::Use::count_path};
  bool formed_;
};

// Takes this run's turn among `turns` answers of the fault file `name` of `directory` whose
// identity (its content and the file it is) is `identity`: a file written again, or put back,
// has another count and starts afresh. One step for every run that does the same, and a run
// killed at any point leaves the count as it was or raised by one.
TakenTurn take_turn(std::string_view directory, std::string_view name, std::uint64_t identity,
                    std::uint64_t turns);

// What is wrong, as it follows the fault file's path in the diagnostic:
// ": cannot keep the count of its answers in /tmp/t/.stub-vop: not a directory".
// `system_message` is the system's words for a failed step.
void describe_count_error(const CountError& error, std::string_view system_message, TextSink& out);
// The entry at fault and what is wrong with it, as the count's diagnostic ends and the one of a
// run that could not make itself known does: "/tmp/t/.stub-vop: not a directory".
void describe_state_problem(const CountError& error, std::string_view system_message,
                            TextSink& out);

}  // namespace stub_vop
