// The companion's start-up on POSIX systems: the arguments arrive as bytes and must be valid
// UTF-8, as the words of a run must.
#include <cstddef>

#include "check/check.hpp"
#include "console/console.hpp"
#include "platform/platform.hpp"
#include "text/utf8.hpp"

int main(int argc, char** argv) {
  using namespace stub_vop;
  platform::start_process();
  for (int i = 0; i < argc; ++i) {
    if (!is_valid_utf8(argv[i])) {
      exit_with(
          RunEnd::with_status(check::report_words_unusable("an argument is not valid UTF-8")));
    }
  }
  const std::size_t count = argc > 0 ? static_cast<std::size_t>(argc) - 1 : 0;
  const ArgList words(argc > 0 ? argv + 1 : argv, count);
  exit_with(RunEnd::with_status(check::run_check(words)));
}
