// The console and process services, written once over the platform interface.
#include "console/console.hpp"

#include "console/output_buffer.hpp"
#include "platform/platform.hpp"
#include "platform/scratch.hpp"
#include "text/decimal.hpp"
#include "text/utf8.hpp"

namespace stub_vop {
namespace {

// Standard output's buffer is constant-initialised, so it costs nothing at start-up. Every
// ending writes it out once and then ends the process at once, so nothing can print after
// that flush and no flag has to guard it.
constinit OutputBuffer stdout_buffer(platform::kStandardOutput);

// Failures are ignored: the process is ending, and a failure report may be under way. An
// empty buffer (standard output never used) costs no system call.
void end_of_process_flush() {
  (void)stdout_buffer.write_out();
}

[[noreturn]] void fail_printing(std::string_view stream, Error error, SourcePlace where) {
  char text[256];
  const std::size_t length = format_error(error, text);
  report_failure({"failed printing to ", stream, ": ", {text, length}}, where);
}

}  // namespace

void print_reply(Parts parts, SourcePlace where) {
  for (std::string_view part : parts) {
    if (Error error = stdout_buffer.print_part(part)) fail_printing("stdout", error, where);
  }
}

void print_reply_now(Parts parts, SourcePlace where) {
  if (Error error = stdout_buffer.write_out()) fail_printing("stdout", error, where);
  for (std::string_view part : parts) {
    if (Error error = write_direct(platform::kStandardOutput, part)) {
      fail_printing("stdout", error, where);
    }
  }
}

void print_diagnostic(Parts parts, SourcePlace where) {
  for (std::string_view part : parts) {
    std::size_t written = 0;
    const platform::Result wrote = write_all(platform::kStandardError, part, written);
    if (Error error = to_error(wrote, written, part.size(), Error::Kind::write_whole)) {
      fail_printing("stderr", error, where);
    }
  }
}

Error flush_stdout() {
  return stdout_buffer.write_out();
}

Error drain_stdin(InputWatcher watcher) {
  // The input is thrown away as it arrives; only whether it was valid UTF-8 is kept, for the
  // outcome.
  Utf8StreamValidator validator;
  for (;;) {
    if (watcher.before_wait != nullptr && !platform::input_ready()) {
      watcher.before_wait();
      watcher.before_wait = nullptr;
    }
    // Each piece is done with before the next wait: what comes before it may use the memory.
    const scratch::Lease chunk(scratch::Use::input_chunk);
    std::size_t got = 0;
    const platform::Result read = platform::read_input(chunk.data(), chunk.size(), got);
    // No input stream at all is an input that has ended.
    if (read.is(platform::Result::Outcome::absent) || (read.ok() && got == 0)) break;
    if (!read.ok()) return Error::system_error(read.code);
    if (watcher.see != nullptr) watcher.see(watcher.context, {chunk.data(), got});
    validator.feed({chunk.data(), got});
  }
  if (!validator.finish()) return {Error::Kind::invalid_utf8};
  return {};
}

void sleep_for(Duration duration) {
  platform::pause_thread(duration);
}

void stay_idle() {
  // The flush's outcome changes nothing: the process waits all the same.
  (void)flush_stdout();
  for (;;) sleep_for(Duration::from_seconds(3600));
}

void exit_with(RunEnd end) {
  end_of_process_flush();
  if (end.kind == RunEnd::Kind::signal) platform::end_by_signal(end.signal);
  // Nothing is left to write: the run waits as listen does, until it is killed.
  if (end.kind == RunEnd::Kind::waits) stay_idle();
  platform::exit_process(end.status);
}

static void write_report_chunk(void*, std::string_view chunk) {
  std::size_t written = 0;
  (void)write_all(platform::kStandardError, chunk, written);
}

FailureReport::FailureReport(SourcePlace where) : text_(write_report_chunk, nullptr) {
  char number[24];
  add("thread 'main' failed at ");
  add(where.file);
  add(":");
  add({number, format_decimal(where.line, number)});
  add(":\n");
}

void FailureReport::finish() {
  add("\nnote: no stack trace is recorded; run the command under "
      "`gdb -ex run -ex bt --args` to see one\n");
  text_.flush();
  exit_with(RunEnd::with_status(kStatusFailed));
}

void report_failure(Parts message, SourcePlace where) {
  FailureReport report(where);
  for (std::string_view part : message) report.add(part);
  report.finish();
}

}  // namespace stub_vop
