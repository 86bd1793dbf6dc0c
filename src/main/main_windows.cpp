// Start-up on Windows: the arguments arrive as UTF-16 and are turned into UTF-8; one with an
// unpaired surrogate, which has no UTF-8 form, ends the run.
#include <cstddef>
#include <cstdlib>
#include <string_view>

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
  auto word = [&](int i) {
    return std::u16string_view(reinterpret_cast<const char16_t*>(argv[i]));
  };
  // Every argument counts, the program's name included, although the name is dropped below.
  std::size_t total = 0;
  for (int i = 0; i < argc; ++i) {
    const auto length = utf8_length(word(i));
    if (!length) {
      FailureReport report(SourcePlace::current());
      report.add("command-line argument is not valid Unicode: \"");
      for_each_code_point(word(i), [&](char32_t c) { render_code_point(c, report.text()); });
      report.add("\"");
      report.finish();
    }
    total += *length + 1;
  }
  const std::size_t count = argc > 0 ? static_cast<std::size_t>(argc) - 1 : 0;
  // One block holds the converted words and the pointers to them, for the whole run.
  auto** words = static_cast<const char**>(std::malloc(count * sizeof(char*) + total + 1));
  if (words == nullptr)
    report_failure({"no memory to hold the command line"}, SourcePlace::current());
  char* at = reinterpret_cast<char*>(words + count);
  for (int i = 1; i < argc; ++i) {
    words[i - 1] = at;
    at += to_utf8(word(i), at);
    *at++ = '\0';
  }
  const ArgList list(words, count);
  exit_with(dispatch(list));
}
