// The companion's start-up on Windows: the arguments arrive as UTF-16 and are turned into
// UTF-8; one with an unpaired surrogate, which has no UTF-8 form, is not judged.
#include <cstddef>
#include <span>

#include "check/check.hpp"
#include "console/console.hpp"
#include "platform/platform.hpp"
#include "text/utf16.hpp"

// The words arrive as the caller wrote them: the C runtime must not expand wildcards in them.
extern "C" {
int _dowildcard = 0;
}

// The entry point that -municode links in place of main; no header declares it.
int wmain(int argc, wchar_t** argv);

int wmain(int argc, wchar_t** argv) {
  using namespace stub_vop;
  platform::start_process();
  const Utf8Arguments made =
      utf8_arguments(std::span(reinterpret_cast<const char16_t* const*>(argv),
                               argc > 0 ? static_cast<std::size_t>(argc) : 0));
  if (made.invalid) {
    exit_with(
        RunEnd::with_status(check::report_words_unusable("an argument is not valid Unicode")));
  }
  if (made.no_memory)
    report_failure({"no memory to hold the command line"}, SourcePlace::current());
  exit_with(RunEnd::with_status(check::run_check(made.words)));
}
