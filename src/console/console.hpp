// The console room: the console and process services through which every action reaches the
// outside world, the ways in which the program ends its own process (the failure report and the
// end-of-process flush among them), standard output's buffer and the services' error value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string_view>

#include "console/error.hpp"
#include "platform/duration.hpp"
#include "platform/platform.hpp"
#include "text/text_sink.hpp"

namespace stub_vop {

using Parts = std::initializer_list<std::string_view>;

// The place in the source that a failure report names: the call site of the service.
struct SourcePlace {
  const char* file;
  unsigned line;

  static constexpr SourcePlace current(const char* file = __builtin_FILE(),
                                       unsigned line = __builtin_LINE()) {
    return {file, line};
  }
};

// Writes the parts to standard output, joined, through the line buffer: when it returns,
// everything up to the last line feed is on the stream. A failed write ends the process.
void print_reply(Parts parts, SourcePlace where = SourcePlace::current());
// Writes the buffer out, then the parts straight to standard output, each in one write (as
// far as the stream takes it): when it returns, all of it is on the stream, line feed or not.
void print_reply_now(Parts parts, SourcePlace where = SourcePlace::current());
// Writes the parts straight to standard error; a failed write ends the process.
void print_diagnostic(Parts parts, SourcePlace where = SourcePlace::current());
// A TextSink's way to standard error, for a diagnostic built in pieces: each chunk goes out
// through print_diagnostic.
inline void print_diagnostic_chunk(void*, std::string_view chunk) {
  print_diagnostic({chunk});
}
Error flush_stdout();
// Who is shown standard input as it streams past a drain.
struct InputWatcher {
  void (*see)(void* context, std::string_view bytes) = nullptr;
  void* context = nullptr;
  // Called once, before the first read that would wait for the input.
  void (*before_wait)() = nullptr;
};

// Reads standard input to its end, discarding it as it arrives; the watcher, when there is
// one, sees every piece first.
Error drain_stdin(InputWatcher watcher = {});
void sleep_for(Duration duration);
// Keeps the process alive and idle until it is killed, with nothing of standard output left in
// the buffer while it waits.
[[noreturn]] void stay_idle();

// How a run ends: with a status, as if it had been killed by a signal, or not by itself at all
// (it waits, idle, until it is killed from outside).
struct RunEnd {
  enum class Kind { status, signal, waits };
  Kind kind = Kind::status;
  int status = 0;
  platform::Signal signal = platform::Signal::terminate;

  static constexpr RunEnd with_status(int status) { return {Kind::status, status}; }
  static constexpr RunEnd by_signal(platform::Signal signal) { return {Kind::signal, 0, signal}; }
  static constexpr RunEnd waiting() { return {Kind::waits}; }
};

// The one place where a run ends: the end-of-process flush, then the end the run came to. The
// dispatcher's outcome arrives here from start-up, and the failure report's from wherever the
// failure was met.
[[noreturn]] void exit_with(RunEnd end);

// Reports a failure that the run cannot go on from, then ends the process with status 101.
// The message is given in parts, written one after another on one line.
[[noreturn]] void report_failure(Parts message, SourcePlace where);

// The same report for a message too long to hold at once: the header is written on creation,
// the message is added piece by piece, and finish() ends the process. It writes straight to
// standard error and ignores failures there.
class FailureReport {
 public:
  explicit FailureReport(SourcePlace where);
  FailureReport(const FailureReport&) = delete;
  FailureReport& operator=(const FailureReport&) = delete;

  void add(std::string_view text) { text_.add(text); }
  TextSink& text() { return text_; }
  [[noreturn]] void finish();

 private:
  TextSink text_;
};

inline constexpr int kStatusRefused = 2;
inline constexpr int kStatusFailed = 101;

}  // namespace stub_vop
