# Builds the program statically against musl with g++, using libstdc++'s headers only: no
# libstdc++ or libsupc++ code is linked, so any use of it fails the link.
#
# Parameter: STUB_VOP_ARCH, the target (x86_64 or aarch64; the host's when unset). The compiler
# is the host's g++ for the host's own architecture and Debian's <arch>-linux-gnu-g++ cross
# compiler otherwise; musl comes from Debian's musl-dev for that architecture.
if(NOT STUB_VOP_ARCH)
  set(STUB_VOP_ARCH "${CMAKE_HOST_SYSTEM_PROCESSOR}")
endif()
# try_compile projects see the same settings.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES STUB_VOP_ARCH)

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${STUB_VOP_ARCH})
if(STUB_VOP_ARCH STREQUAL CMAKE_HOST_SYSTEM_PROCESSOR)
  set(CMAKE_CXX_COMPILER g++)
else()
  set(CMAKE_CXX_COMPILER ${STUB_VOP_ARCH}-linux-gnu-g++)
  set(CMAKE_CROSSCOMPILING_EMULATOR qemu-${STUB_VOP_ARCH}-static)
endif()

set(musl_include /usr/include/${STUB_VOP_ARCH}-linux-musl)
set(musl_lib /usr/lib/${STUB_VOP_ARCH}-linux-musl)

# libstdc++'s header directories and gcc's own, as the compiler would search them; the C
# library's directories are left out and musl's put in their place.
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -E -x c++ - -v INPUT_FILE /dev/null
                OUTPUT_QUIET ERROR_VARIABLE search RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "${CMAKE_CXX_COMPILER} does not run")
endif()
string(REGEX REPLACE ".*search starts here:\n(.*)End of search list.*" "\\1" search "${search}")
string(REPLACE "\n" ";" search "${search}")
set(cxx_headers "")
set(gcc_headers "")
foreach(line IN LISTS search)
  string(STRIP "${line}" dir)
  if(dir MATCHES "/c\\+\\+/")
    list(APPEND cxx_headers ${dir})
  elseif(dir MATCHES "/gcc(-cross)?/[^/]+/[^/]+/include$")
    list(APPEND gcc_headers ${dir})
  endif()
endforeach()

set(flags "-nostdinc")
foreach(dir IN LISTS cxx_headers ITEMS ${musl_include} LISTS gcc_headers)
  string(APPEND flags " -isystem ${dir}")
endforeach()
# libstdc++'s configuration asks glibc's version macro, which musl does not have.
string(APPEND flags " -include ${CMAKE_CURRENT_LIST_DIR}/musl-prelude.h")
string(APPEND flags " -fno-exceptions -fno-rtti -fno-threadsafe-statics")
set(CMAKE_CXX_FLAGS_INIT "${flags}")

execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=crtbeginT.o
                OUTPUT_VARIABLE crt_begin OUTPUT_STRIP_TRAILING_WHITESPACE)
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=crtend.o
                OUTPUT_VARIABLE crt_end OUTPUT_STRIP_TRAILING_WHITESPACE)
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-libgcc-file-name
                OUTPUT_VARIABLE libgcc OUTPUT_STRIP_TRAILING_WHITESPACE)

set(CMAKE_CXX_LINK_EXECUTABLE
    "<CMAKE_CXX_COMPILER> <FLAGS> <CMAKE_CXX_LINK_FLAGS> <LINK_FLAGS> -static -nostdlib \
${musl_lib}/crt1.o ${musl_lib}/crti.o ${crt_begin} <OBJECTS> -o <TARGET> <LINK_LIBRARIES> \
-Wl,--start-group ${musl_lib}/libc.a ${libgcc} -Wl,--end-group ${crt_end} ${musl_lib}/crtn.o")

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
