// Start-up on POSIX systems: the arguments arrive as bytes and must be valid UTF-8.
#include <cstddef>

#include "console/console.hpp"
#include "main/dispatch.hpp"
#include "platform/platform.hpp"
#include "text/render.hpp"
#include "text/utf8.hpp"

int main(int argc, char** argv) {
  using namespace stub_vop;
  platform::start_process();
  // Every argument counts, the program's name included, although the name is dropped below.
  for (int i = 0; i < argc; ++i) {
    if (!is_valid_utf8(argv[i])) {
      FailureReport report(SourcePlace::current());
      report.add("command-line argument is not valid UTF-8: ");
      render_word(argv[i], report.text());
      report.finish();
    }
  }
  const std::size_t count = argc > 0 ? static_cast<std::size_t>(argc) - 1 : 0;
  const ArgList words(argc > 0 ? argv + 1 : argv, count);
  exit_with(dispatch(words));
}
