# Read after CMake's rules for Clang on Apple platforms (cmake/zig-macos.cmake names it): Zig's
# linker takes no -v, which those rules would pass to find the compiler's ABI.
set(CMAKE_CXX_VERBOSE_FLAG "-v")
