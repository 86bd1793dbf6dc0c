// Start-up on Windows: the arguments arrive as UTF-16 and are turned into UTF-8; one with an
// unpaired surrogate, which has no UTF-8 form, ends the run.
#include <cstddef>
#include <span>

#include "console/console.hpp"
#include "main/dispatch.hpp"
#include "platform/platform.hpp"
#include "text/render.hpp"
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
  const std::span arguments(reinterpret_cast<const char16_t* const*>(argv),
                            argc > 0 ? static_cast<std::size_t>(argc) : 0);
  const Utf8Arguments made = utf8_arguments(arguments);
  if (made.invalid) {
    FailureReport report(SourcePlace::current());
    report.add("command-line argument is not valid Unicode: \"");
    for_each_code_point(arguments[*made.invalid],
                        [&](char32_t c) { render_code_point(c, report.text()); });
    report.add("\"");
    report.finish();
  }
  if (made.no_memory)
    report_failure({"no memory to hold the command line"}, SourcePlace::current());
  exit_with(dispatch(made.words));
}
