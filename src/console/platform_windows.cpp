// The platform interface on Windows: standard handles, UTF-16 consoles, waitable timers and
// wide-character file names.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <algorithm>
#include <cwchar>

#include "console/platform.hpp"
#include "console/utf16.hpp"
#include "console/utf8.hpp"

namespace stub_vop::platform {
namespace {

#ifndef CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
constexpr DWORD CREATE_WAITABLE_TIMER_HIGH_RESOLUTION = 0x00000002;
#endif

HANDLE standard_handle(DWORD which) {
  const HANDLE handle = GetStdHandle(which);
  return handle == INVALID_HANDLE_VALUE ? nullptr : handle;
}

bool is_console(HANDLE handle) {
  DWORD mode;
  return GetConsoleMode(handle, &mode) != 0;
}

IoResult from_last_error() {
  const DWORD code = GetLastError();
  if (code == ERROR_INVALID_HANDLE) return {IoResult::Status::invalid_handle, 0, 0};
  if (code == ERROR_OPERATION_ABORTED) return {IoResult::Status::interrupted, 0, 0};
  return {IoResult::Status::failed, 0, static_cast<int>(code)};
}

// A console takes UTF-16: convert as many whole characters as fit and report the bytes they
// took, so that the write loop goes on from a character boundary.
IoResult write_console(HANDLE handle, const char* bytes, std::size_t size) {
  wchar_t wide[4096] = {};
  std::size_t taken = 0;
  std::size_t units = 0;
  while (taken < size && units + 2 <= std::size(wide)) {
    const Decoded next = decode_utf8({bytes + taken, size - taken});
    const char32_t c = next.valid ? next.code_point : U'\uFFFD';
    if (c >= 0x10000) {
      wide[units++] = static_cast<wchar_t>(0xD800 + ((c - 0x10000) >> 10));
      wide[units++] = static_cast<wchar_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      wide[units++] = static_cast<wchar_t>(c);
    }
    taken += next.length;
  }
  DWORD written = 0;
  if (!WriteConsoleW(handle, wide, static_cast<DWORD>(units), &written, nullptr)) {
    return from_last_error();
  }
  // A partial console write is rare; count what was taken by whole characters.
  if (written < units) {
    std::size_t back = 0, counted = 0;
    while (counted < written) {
      const Decoded next = decode_utf8({bytes + back, size - back});
      counted += (next.valid && next.code_point >= 0x10000) ? 2 : 1;
      back += next.length;
    }
    taken = back;
  }
  return {IoResult::Status::ok, taken, 0};
}

// UTF-8 to UTF-16 for a path; false when it does not fit.
bool wide_path(const char* path, wchar_t* out, std::size_t capacity) {
  const int length =
      MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, out, static_cast<int>(capacity));
  return length > 0;
}

}  // namespace

void start_process() {
  // Standard handles that are missing count as streams that take everything silently (see
  // write_stream), and handles are not reused by later file opens, so nothing to do here.
}

IoResult write_stream(Stream stream, const char* bytes, std::size_t size) {
  const HANDLE handle =
      standard_handle(stream == Stream::output ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
  if (handle == nullptr) return {IoResult::Status::invalid_handle, 0, 0};
  if (is_console(handle)) return write_console(handle, bytes, size);
  DWORD written = 0;
  const DWORD request = static_cast<DWORD>(std::min<std::size_t>(size, 0x7fffffff));
  if (!WriteFile(handle, bytes, request, &written, nullptr)) return from_last_error();
  return {IoResult::Status::ok, written, 0};
}

IoResult read_input(char* bytes, std::size_t size) {
  const HANDLE handle = standard_handle(STD_INPUT_HANDLE);
  if (handle == nullptr) return {IoResult::Status::invalid_handle, 0, 0};
  if (is_console(handle)) {
    // Every UTF-16 unit becomes at most three bytes of UTF-8.
    wchar_t wide[1024];
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(std::size(wide), size / 3));
    DWORD got = 0;
    // Ctrl-Z wakes the read at once, without waiting for the end of the line; alone on a
    // read, it is the console's end of input. Consoles that ignore the wake-up deliver it
    // with the line's end, which is still Ctrl-Z alone on its line.
    CONSOLE_READCONSOLE_CONTROL control{};
    control.nLength = sizeof(control);
    control.dwCtrlWakeupMask = 1u << 0x1A;
    if (!ReadConsoleW(handle, wide, want, &got, &control)) return from_last_error();
    const bool ctrl_z_alone = got >= 1 && wide[0] == 0x1A &&
                              (got == 1 || (got == 3 && wide[1] == L'\r' && wide[2] == L'\n'));
    if (ctrl_z_alone) return {IoResult::Status::ok, 0, 0};
    const std::size_t length = to_utf8_replacing(
        std::u16string_view(reinterpret_cast<const char16_t*>(wide), got), {bytes, size});
    return {IoResult::Status::ok, length, 0};
  }
  DWORD got = 0;
  const DWORD request = static_cast<DWORD>(std::min<std::size_t>(size, 0x7fffffff));
  if (!ReadFile(handle, bytes, request, &got, nullptr)) {
    // The writer closed its end of the pipe: that is the end of the input.
    if (GetLastError() == ERROR_BROKEN_PIPE) return {IoResult::Status::ok, 0, 0};
    return from_last_error();
  }
  return {IoResult::Status::ok, got, 0};
}

void sleep(Duration duration) {
  const std::int64_t units = duration.timer_units();
  if (units >= 0) {
    const HANDLE timer = CreateWaitableTimerExW(
        nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION, TIMER_ALL_ACCESS);
    if (timer != nullptr) {
      LARGE_INTEGER due;
      due.QuadPart = -units;  // negative: relative to now
      const bool slept = SetWaitableTimer(timer, &due, 0, nullptr, nullptr, FALSE) &&
                         WaitForSingleObject(timer, INFINITE) == WAIT_OBJECT_0;
      CloseHandle(timer);
      if (slept) return;
    }
  }
  // No high-resolution timer: whole milliseconds, rounded up; beyond what Sleep takes, for ever.
  std::uint64_t milliseconds = duration.milliseconds_rounded_up();
  if (milliseconds >= 0xFFFFFFFFull) {
    for (;;) Sleep(INFINITE);
  }
  Sleep(static_cast<DWORD>(milliseconds));
}

void exit_process(int status) {
  ExitProcess(static_cast<UINT>(status));
}

std::size_t describe_error(int code, std::span<char> out) {
  wchar_t wide[512];
  const DWORD units = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                     nullptr, static_cast<DWORD>(code), 0, wide,
                                     static_cast<DWORD>(std::size(wide)), nullptr);
  return to_utf8_replacing(std::u16string_view(reinterpret_cast<const char16_t*>(wide), units),
                           out);
}

std::optional<std::string_view> read_environment(const char* name) {
  static wchar_t wide[32768];
  static char value[32768 * 3];
  wchar_t wide_name[64];
  if (!wide_path(name, wide_name, std::size(wide_name))) return std::nullopt;
  const DWORD units = GetEnvironmentVariableW(wide_name, wide, static_cast<DWORD>(std::size(wide)));
  if (units == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
  if (units >= std::size(wide)) return std::nullopt;
  const std::u16string_view text(reinterpret_cast<const char16_t*>(wide), units);
  // A value with an unpaired surrogate is not text.
  if (!utf8_length(text)) return std::nullopt;
  return std::string_view(value, to_utf8(text, value));
}

bool is_path_separator(char c) {
  return c == '\\' || c == '/';
}

char path_separator() {
  return '\\';
}

bool path_exists(const char* path) {
  static wchar_t wide[kMaxPath];
  if (!wide_path(path, wide, std::size(wide))) return false;
  // Opening without FILE_FLAG_OPEN_REPARSE_POINT follows links, as the metadata query must;
  // backup semantics let directories open too.
  const HANDLE handle = CreateFileW(wide, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return false;
  CloseHandle(handle);
  return true;
}

namespace {

// One write to a file of the program's own, where every error is a failure.
IoResult write_handle(void* handle, const char* bytes, std::size_t size) {
  DWORD written = 0;
  const DWORD request = static_cast<DWORD>(std::min<std::size_t>(size, 0x7fffffff));
  if (!WriteFile(*static_cast<HANDLE*>(handle), bytes, request, &written, nullptr)) {
    return {IoResult::Status::failed, 0, static_cast<int>(GetLastError())};
  }
  return {IoResult::Status::ok, written, 0};
}

// Writes all of `content` to a new file and closes it; false, with the file removed, when any
// of that fails.
bool write_new_file(const wchar_t* path, std::string_view content) {
  const HANDLE handle =
      CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return false;
  HANDLE file = handle;
  bool complete = write_all({write_handle, &file}, content).stop == WriteAllResult::Stop::done;
  complete = CloseHandle(handle) && complete;
  if (!complete) DeleteFileW(path);
  return complete;
}

}  // namespace

bool create_record(const char* path, std::string_view content) {
  static wchar_t wide[kMaxPath];
  static wchar_t temporary[kMaxPath + 32];
  if (!wide_path(path, wide, std::size(wide))) return false;
  // The record must appear whole or not at all, so the content goes into a file of this
  // process's own first, which a rename that never replaces then gives the record's name.
  const std::size_t length = std::wcslen(wide);
  const int suffix = swprintf(temporary + length, 32, L".%lu.tmp",
                              static_cast<unsigned long>(GetCurrentProcessId()));
  if (suffix > 0 && length + static_cast<std::size_t>(suffix) < std::size(temporary)) {
    std::wmemcpy(temporary, wide, length);
    if (write_new_file(temporary, content)) {
      if (MoveFileExW(temporary, wide, 0)) return true;
      const DWORD error = GetLastError();
      DeleteFileW(temporary);
      if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS ||
          error == ERROR_ACCESS_DENIED || error == ERROR_PATH_NOT_FOUND) {
        return false;
      }
    }
  }
  return write_new_file(wide, content);
}

// The rename leaves nothing to let go.
void release_record() {}

AppendFile open_for_append(const char* path) {
  static wchar_t wide[kMaxPath];
  if (!wide_path(path, wide, std::size(wide))) return {};
  // Append-only access makes every write land at the end, whoever else appends; opening the
  // link itself, not what it leads to, lets a link be told apart and ignored.
  const HANDLE handle = CreateFileW(wide, FILE_APPEND_DATA | SYNCHRONIZE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return {};
  BY_HANDLE_FILE_INFORMATION info;
  const bool regular =
      GetFileType(handle) == FILE_TYPE_DISK && GetFileInformationByHandle(handle, &info) &&
      (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
  if (!regular) {
    CloseHandle(handle);
    return {};
  }
  return {reinterpret_cast<std::intptr_t>(handle)};
}

// The log is opened for appending only, so its last byte cannot be read here.
bool ends_with_line_feed(AppendFile) {
  return true;
}

void append(AppendFile file, std::string_view bytes) {
  HANDLE handle = reinterpret_cast<HANDLE>(file.handle);
  (void)write_all({write_handle, &handle}, bytes);
}

void close_file(AppendFile file) {
  CloseHandle(reinterpret_cast<HANDLE>(file.handle));
}

}  // namespace stub_vop::platform
