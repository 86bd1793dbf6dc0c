// Draws unique numbers one right after another and writes each, as soon as it is drawn, on a
// line of its own in hexadecimal: the platform tests run this under strace, where each write
// follows the system calls that its number came from.
// Usage: draw_numbers <count>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>

#include "platform/platform.hpp"

int main(int argc, char** argv) {
  const int count = argc == 2 ? std::atoi(argv[1]) : 0;
  if (count <= 0) {
    std::fprintf(stderr, "usage: draw_numbers <count>\n");
    return 2;
  }
  for (int i = 0; i < count; ++i) {
    char line[24];
    const int length =
        std::snprintf(line, sizeof(line), "%016" PRIx64 "\n", stub_vop::platform::unique_number());
    if (write(STDOUT_FILENO, line, static_cast<std::size_t>(length)) != length) _exit(1);
  }
  // Without the exit handlers: a sanitizer build's leak check, one of them, fails under strace.
  _exit(0);
}
