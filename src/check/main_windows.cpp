// The companion's start-up on Windows: the arguments arrive as UTF-16 and are turned into
// UTF-8; one with an unpaired surrogate, which has no UTF-8 form, is not judged.
#include <cstddef>
#include <cstdlib>
#include <string_view>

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
  auto word = [&](int i) {
    return std::u16string_view(reinterpret_cast<const char16_t*>(argv[i]));
  };
  std::size_t total = 0;
  for (int i = 0; i < argc; ++i) {
    const auto length = utf8_length(word(i));
    if (!length) {
      exit_with(
          RunEnd::with_status(check::report_words_unusable("an argument is not valid Unicode")));
    }
    total += *length + 1;
  }
  const std::size_t count = argc > 0 ? static_cast<std::size_t>(argc) - 1 : 0;
  auto** words = static_cast<const char**>(std::malloc(count * sizeof(char*) + total + 1));
  if (words == nullptr) {
    report_failure({"no memory to hold the command line"}, SourcePlace::current());
  }
  char* at = reinterpret_cast<char*>(words + count);
  for (int i = 1; i < argc; ++i) {
    words[i - 1] = at;
    at += to_utf8(word(i), at);
    *at++ = '\0';
  }
  exit_with(RunEnd::with_status(check::run_check(ArgList(words, count))));
}
