# Cross-builds the macOS program on Linux x86_64 with the pinned Zig toolchain that
# tools/fetch-zig fetches (once, into its cache) and checks. Zig brings the macOS headers and
# the stubs of libSystem that the link needs, and libc++ built from source, linked statically, so
# the program loads nothing but /usr/lib/libSystem.B.dylib. Zig's linker signs an arm64 program
# ad hoc, as Apple silicon requires; nothing may change the program after the link.
#
# Parameters: STUB_VOP_MACOS_ARCH, arm64 (the default) or x86_64; STUB_VOP_MACOS_MIN, the oldest
# macOS the program runs on (11.0, the oldest that Zig 0.11 builds for).
if(NOT STUB_VOP_MACOS_ARCH)
  set(STUB_VOP_MACOS_ARCH arm64)
endif()
if(NOT STUB_VOP_MACOS_MIN)
  set(STUB_VOP_MACOS_MIN 11.0)
endif()
# try_compile projects see the same settings.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES STUB_VOP_MACOS_ARCH STUB_VOP_MACOS_MIN)

if(STUB_VOP_MACOS_ARCH STREQUAL arm64)
  set(zig_arch aarch64)
elseif(STUB_VOP_MACOS_ARCH STREQUAL x86_64)
  set(zig_arch x86_64)
else()
  message(FATAL_ERROR "STUB_VOP_MACOS_ARCH is arm64 or x86_64, not ${STUB_VOP_MACOS_ARCH}")
endif()

set(CMAKE_SYSTEM_NAME Darwin)
set(CMAKE_SYSTEM_PROCESSOR ${STUB_VOP_MACOS_ARCH})
# No SDK, -arch or deployment target of CMake's own: the target below says all of it, and Zig
# takes the oldest version from the target alone (it ignores -mmacosx-version-min).
set(CMAKE_OSX_SYSROOT "" CACHE PATH "" FORCE)
set(CMAKE_OSX_ARCHITECTURES "" CACHE STRING "" FORCE)
set(CMAKE_OSX_DEPLOYMENT_TARGET "" CACHE STRING "" FORCE)

execute_process(COMMAND ${CMAKE_CURRENT_LIST_DIR}/../tools/fetch-zig
                OUTPUT_VARIABLE zig_dir OUTPUT_STRIP_TRAILING_WHITESPACE
                RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "tools/fetch-zig could not provide the pinned Zig toolchain")
endif()
set(CMAKE_CXX_COMPILER ${zig_dir}/bin/zig-c++)
set(CMAKE_AR ${zig_dir}/bin/zig-ar CACHE FILEPATH "" FORCE)
set(CMAKE_RANLIB ${zig_dir}/bin/zig-ranlib CACHE FILEPATH "" FORCE)

set(CMAKE_USER_MAKE_RULES_OVERRIDE_CXX ${CMAKE_CURRENT_LIST_DIR}/zig-macos-rules.cmake)

# The target is in the flags, so it is on every compile and on the link.
set(CMAKE_CXX_FLAGS_INIT "-target ${zig_arch}-macos.${STUB_VOP_MACOS_MIN}-none")
# Without -s the linker writes a debug map of every object and archive by its absolute path
# (the build tree's, the toolchain cache's), and the program's bytes would depend on where it
# was built.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-s")

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
