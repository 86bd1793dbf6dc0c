// The platform interface on Windows: standard handles, UTF-16 consoles, waitable timers and
// wide-character file names.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string_view>
#include <utility>

#include "platform/platform.hpp"
#include "platform/retry.hpp"
#include "platform/scratch.hpp"
#include "platform/wide_path.hpp"
#include "text/utf16.hpp"
#include "text/utf8.hpp"

namespace stub_vop::platform {
namespace {

#ifndef CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
constexpr DWORD CREATE_WAITABLE_TIMER_HIGH_RESOLUTION = 0x00000002;
#endif

// Standard handles that were missing when the process started (see is_missing): such a stream
// does not exist, and takes everything silently. A handle that was there is a real stream, and
// the invalid-handle error on it (a handle open for reading only, under Wine) is a failure.
bool missing_stream[3] = {false, false, false};
constexpr DWORD kStandardHandles[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};

using Outcome = Result::Outcome;

// A step that failed, with the system's code for it. Out of line, as each failure is one call.
[[gnu::noinline]] Result failure(const char* step) {
  return Result::failure(static_cast<int>(GetLastError()), step);
}

HANDLE standard_handle(int index) {
  const HANDLE handle = GetStdHandle(kStandardHandles[index]);
  return handle == INVALID_HANDLE_VALUE ? nullptr : handle;
}

bool is_console(HANDLE handle) {
  DWORD mode;
  return GetConsoleMode(handle, &mode) != 0;
}

// What a failed read or write of the standard stream `index` did.
Result from_last_error(int index, const char* step) {
  const DWORD code = GetLastError();
  if (code == ERROR_INVALID_HANDLE && missing_stream[index]) return {Outcome::absent, 0, step};
  return Result::failure(static_cast<int>(code), step);
}

// A console takes UTF-16: convert as many whole characters as fit and report the bytes they
// took, so that the write loop goes on from a character boundary.
Result write_console(int index, HANDLE handle, const char* bytes, std::size_t size,
                     std::size_t& taken_out) {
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
  if (!retry_aborted([&] {
        return WriteConsoleW(handle, wide, static_cast<DWORD>(units), &written, nullptr);
      })) {
    taken_out = 0;
    return from_last_error(index, "WriteConsoleW");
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
  taken_out = taken;
  return {};
}

// Paths and values in UTF-16 as the system takes them. Every step below converts into these
// and is done with them when it returns; a step that needs two paths at once uses both. The
// program has one thread, so two buffers serve every step instead of one pair each. The second
// is the name of a rename request, whose other fields stand before it, so that a rename
// widens its target where the request takes it.
constexpr std::size_t kWideUnits = kMaxPath + 32;
struct WideBuffers {
  wchar_t first[kWideUnits];
  union {
    FILE_RENAME_INFO info;
    char room[sizeof(FILE_RENAME_INFO) + kWideUnits * sizeof(wchar_t)];
  } rename;
};
WideBuffers wide_buffers;

wchar_t* wide_buffer(int which) {
  return which == 0 ? wide_buffers.first : wide_buffers.rename.info.FileName;
}

}  // namespace

// Out of line, as every step that takes a path starts with it.
[[gnu::noinline, gnu::noclone]] const wchar_t* widen(const char* path, int which) {
  wchar_t* out = wide_buffer(which);
  const int length = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, out,
                                         static_cast<int>(kWideUnits));
  return length > 0 ? out : nullptr;
}

namespace {

// No stream at all: no handle, a value that is no handle, or a directory, which is what Wine
// hands over for a descriptor that was closed (the directory it opened in its place).
bool is_missing(HANDLE handle) {
  if (handle == nullptr) return true;
  SetLastError(NO_ERROR);
  const DWORD type = GetFileType(handle);
  if (type == FILE_TYPE_UNKNOWN) return GetLastError() == ERROR_INVALID_HANDLE;
  FILE_BASIC_INFO info;
  return type == FILE_TYPE_DISK &&
         GetFileInformationByHandleEx(handle, FileBasicInfo, &info, sizeof(info)) &&
         (info.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// What a termination request (Ctrl+C, Ctrl+Break) does, once a run has asked for it
// (handle_termination). The console's handler runs in a thread of its own: the states below
// settle, between it and the run's one thread, who ends the run, so that the end comes only
// while the run waits and never cuts into a line being written. The end comes within the
// bound all the same: a write that holds the run past it (a reader that reads only once the
// run has ended) is given up, its stream takes nothing more, and a thread of its own ends the
// run; an end whose own writes hold it past the bound again is ended by the overdue one.
enum : LONG { kRunning, kWaiting, kAsked, kEnding };
volatile LONG termination_state = kRunning;
Termination termination{};
bool termination_set = false;
constexpr DWORD kEndBoundMilliseconds = 1000;
volatile LONG bound_started = 0;
// The thread that ends the run, the one that may still write once the state is kEnding.
volatile DWORD ending_thread = 0;
// The standard stream that the run's thread writes to (1 or 2, else 0), and those given up,
// one bit each.
volatile LONG writing_to = 0;
volatile LONG given_up = 0;

// For the thread that moved the state to kEnding: `end` is the requested end, or the one past
// the bound on waiting (limit_waiting).
[[noreturn]] void run_end(void (*end)()) {
  ending_thread = GetCurrentThreadId();
  end();
  // The end ends the process.
  for (;;) Sleep(INFINITE);
}

DWORD WINAPI end_within_bound(void*) {
  Sleep(kEndBoundMilliseconds);
  if (InterlockedCompareExchange(&termination_state, kEnding, kAsked) == kAsked) {
    const LONG stream = writing_to;
    if (stream != 0) InterlockedOr(&given_up, 1L << stream);
    run_end(termination.end);
  }
  return 0;
}

DWORD WINAPI end_overdue(void*) {
  Sleep(2 * kEndBoundMilliseconds);
  termination.overdue();
  return 0;
}

// From the first request on, the end is bounded whatever the run's thread does.
void start_the_bound() {
  if (InterlockedExchange(&bound_started, 1) != 0) return;
  for (LPTHREAD_START_ROUTINE watch : {end_within_bound, end_overdue}) {
    if (const HANDLE thread = CreateThread(nullptr, 0, watch, nullptr, 0, nullptr)) {
      CloseHandle(thread);
    }
  }
}

// Another thread ends the run: this one writes nothing more and waits for the process's end.
void yield_to_the_end() {
  if (termination_state == kEnding && ending_thread != GetCurrentThreadId()) {
    for (;;) Sleep(INFINITE);
  }
}

BOOL WINAPI on_console_control(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
  if (termination.kind == Termination::Kind::ignore) return TRUE;
  for (;;) {
    const LONG state = termination_state;
    if (state == kWaiting) {
      if (InterlockedCompareExchange(&termination_state, kEnding, kWaiting) == kWaiting) {
        start_the_bound();
        run_end(termination.end);
      }
    } else if (state == kRunning) {
      if (InterlockedCompareExchange(&termination_state, kAsked, kRunning) == kRunning) {
        start_the_bound();
        return TRUE;
      }
    } else {
      return TRUE;  // asked already, or ending
    }
  }
}

// The bound on waiting (limit_waiting): its timer's callback runs on a thread of the system's
// pool. Once the bound has passed, the run ends by it as it waits, through the states above, so
// that exactly one end comes of a request and the bound: a request that came first has its own.
void (*ending_past_limit)() = nullptr;
volatile LONG limit_passed = 0;

bool has_limit_passed() {
  return InterlockedCompareExchange(&limit_passed, 1, 1) == 1;
}

VOID CALLBACK on_wait_limit(PVOID, BOOLEAN) {
  InterlockedExchange(&limit_passed, 1);
  if (InterlockedCompareExchange(&termination_state, kEnding, kWaiting) == kWaiting) {
    run_end(ending_past_limit);
  }
}

// Whether a wait is marked at all: only for a run that asked to end on a request, or that has a
// bound on waiting.
bool marks_waits() {
  return (termination_set && termination.kind == Termination::Kind::end) ||
         ending_past_limit != nullptr;
}

// Marks a wait (a sleep, a read of the input) for the handler and the bound's timer, for as
// long as it lasts.
class Waiting {
 public:
  Waiting() {
    if (!marks_waits()) return;
    for (;;) {
      const LONG state = termination_state;
      yield_to_the_end();
      if (state == kAsked) {
        // A request that came while the run wrote ends it now, before it waits.
        if (InterlockedCompareExchange(&termination_state, kEnding, kAsked) == kAsked) {
          run_end(termination.end);
        }
        continue;
      }
      if (state == kRunning && has_limit_passed()) {
        // So does a bound on waiting that passed meanwhile, when no request came first.
        if (InterlockedCompareExchange(&termination_state, kEnding, kRunning) == kRunning) {
          run_end(ending_past_limit);
        }
        continue;
      }
      if (InterlockedCompareExchange(&termination_state, kWaiting, state) == state) {
        // The bound may have passed just before, when its timer found the run not yet waiting.
        if (has_limit_passed() &&
            InterlockedCompareExchange(&termination_state, kEnding, kWaiting) == kWaiting) {
          run_end(ending_past_limit);
        }
        return;
      }
    }
  }
  ~Waiting() {
    if (!marks_waits()) return;
    // The handler or the timer has begun the end: it ends the process, and the run writes
    // nothing more.
    if (InterlockedCompareExchange(&termination_state, kRunning, kWaiting) == kEnding) {
      for (;;) Sleep(INFINITE);
    }
  }
  Waiting(const Waiting&) = delete;
  Waiting& operator=(const Waiting&) = delete;
};

}  // namespace

void start_process() {
  // Handles are not reused by later file opens, so a missing one needs no stand-in; it is only
  // remembered as missing.
  for (int index = 0; index < 3; ++index) {
    missing_stream[index] = is_missing(standard_handle(index));
  }
}

Result write_stream(Stream stream, const char* bytes, std::size_t size, std::size_t& written) {
  written = 0;
  const int index = stream == Stream::output ? 1 : 2;
  yield_to_the_end();
  // Given up by an end that it held past its bound: whatever it did not take is let go.
  if ((given_up & 1L << index) != 0) return Result::failure(ERROR_NO_DATA, "WriteFile");
  const HANDLE handle = standard_handle(index);
  if (handle == nullptr || missing_stream[index]) return {Outcome::absent, 0, "WriteFile"};
  writing_to = index;
  Result result;
  if (is_console(handle)) {
    result = write_console(index, handle, bytes, size, written);
  } else {
    DWORD wrote = 0;
    const DWORD request = static_cast<DWORD>(std::min<std::size_t>(size, 0x7fffffff));
    if (retry_aborted([&] { return WriteFile(handle, bytes, request, &wrote, nullptr); })) {
      written = wrote;
    } else {
      result = from_last_error(index, "WriteFile");
    }
  }
  writing_to = 0;
  return result;
}

Result read_input(char* bytes, std::size_t size, std::size_t& got_out) {
  const Waiting waiting;
  got_out = 0;
  const HANDLE handle = standard_handle(0);
  if (handle == nullptr || missing_stream[0]) return {Outcome::absent, 0, "ReadFile"};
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
    if (!retry_aborted([&] { return ReadConsoleW(handle, wide, want, &got, &control); })) {
      return from_last_error(0, "ReadConsoleW");
    }
    const bool ctrl_z_alone = got >= 1 && wide[0] == 0x1A &&
                              (got == 1 || (got == 3 && wide[1] == L'\r' && wide[2] == L'\n'));
    if (ctrl_z_alone) return {};
    got_out = to_utf8_replacing(std::u16string_view(reinterpret_cast<const char16_t*>(wide), got),
                                {bytes, size});
    return {};
  }
  DWORD got = 0;
  const DWORD request = static_cast<DWORD>(std::min<std::size_t>(size, 0x7fffffff));
  if (!retry_aborted([&] { return ReadFile(handle, bytes, request, &got, nullptr); })) {
    // The writer closed its end of the pipe: that is the end of the input.
    if (GetLastError() == ERROR_BROKEN_PIPE) return {};
    return from_last_error(0, "ReadFile");
  }
  got_out = got;
  return {};
}

bool input_ready() {
  // A pipe says how much it holds, and whether its writer is gone. A character device that is
  // no console is taken for the null device (`<NUL`), whose end is there at once (a serial line
  // is no test's input); a console, or any other input, is taken as one that may wait.
  const HANDLE handle = standard_handle(0);
  if (handle == nullptr || missing_stream[0]) return true;
  const DWORD type = GetFileType(handle);
  if (type == FILE_TYPE_DISK) return true;
  if (type == FILE_TYPE_CHAR) return !is_console(handle);
  if (type != FILE_TYPE_PIPE) return false;
  DWORD available = 0;
  if (!PeekNamedPipe(handle, nullptr, 0, nullptr, &available, nullptr)) return true;
  return available != 0;
}

void pause_thread(Duration duration) {
  const Waiting waiting;
  const std::int64_t units = duration.timer_units();
  if (units >= 0) {
    const HANDLE timer = CreateWaitableTimerExW(
        nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION, TIMER_ALL_ACCESS);
    if (timer != nullptr) {
      const File owned(reinterpret_cast<File::Native>(timer));
      LARGE_INTEGER due;
      due.QuadPart = -units;  // negative: relative to now
      if (SetWaitableTimer(timer, &due, 0, nullptr, nullptr, FALSE) &&
          WaitForSingleObject(timer, INFINITE) == WAIT_OBJECT_0) {
        return;
      }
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

void end_by_signal(Signal signal) {
  // The status that a Windows process ends with when the same thing happens to it: abort()
  // exits with 3, a crash with its exception code, Ctrl+C or Ctrl+Break with
  // STATUS_CONTROL_C_EXIT; one killed from outside (TerminateProcess, as taskkill /F does)
  // with 1.
  constexpr UINT kStatuses[] = {
      1,           // HUP
      0xC000013A,  // INT: STATUS_CONTROL_C_EXIT
      0xC000013A,  // QUIT: Ctrl+Break
      0xC000001D,  // ILL: STATUS_ILLEGAL_INSTRUCTION
      3,           // ABRT: abort()
      0x80000002,  // BUS: STATUS_DATATYPE_MISALIGNMENT
      0xC0000094,  // FPE: STATUS_INTEGER_DIVIDE_BY_ZERO
      1,           // KILL
      1,           // USR1
      0xC0000005,  // SEGV: STATUS_ACCESS_VIOLATION
      1,           // USR2
      1,           // PIPE
      1,           // ALRM
      1,           // TERM
  };
  TerminateProcess(GetCurrentProcess(), kStatuses[static_cast<int>(signal)]);
  ExitProcess(kStatuses[static_cast<int>(signal)]);
}

std::size_t describe_error(int code, std::span<char> out) {
  wchar_t wide[512];
  const DWORD units = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                     nullptr, static_cast<DWORD>(code), 0, wide,
                                     static_cast<DWORD>(std::size(wide)), nullptr);
  return to_utf8_replacing(std::u16string_view(reinterpret_cast<const char16_t*>(wide), units),
                           out);
}

EnvironmentValue look_up_environment(const char* name) {
  // A value holds at most 32767 units.
  wchar_t* wide = wide_buffer(1);
  const wchar_t* wide_name = widen(name);
  if (wide_name == nullptr) return {};
  // An empty value gives 0 too, and leaves the last error as it was: cleared first, it cannot
  // be an earlier lookup's "not found".
  SetLastError(NO_ERROR);
  const DWORD units = GetEnvironmentVariableW(wide_name, wide, static_cast<DWORD>(kMaxPath));
  if (units == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND) return {};
  if (units >= kMaxPath) return {};
  const std::u16string_view text(reinterpret_cast<const char16_t*>(wide), units);
  // A value with an unpaired surrogate is not text; its form with U+FFFD in their place is
  // three bytes a unit at most.
  const auto length = utf8_length(text);
  const std::size_t room = length ? *length + 1 : 3 * text.size() + 1;
  // A block of its own that is never freed, so that the value outlives later reads, as the
  // environment's own strings do on POSIX.
  char* value = static_cast<char*>(std::malloc(room));
  if (value == nullptr) return {};
  if (!length) {
    return {EnvironmentValue::State::not_text,
            std::string_view(value, to_utf8_replacing(text, {value, room}))};
  }
  return {EnvironmentValue::State::text, std::string_view(value, to_utf8(text, value))};
}

Result working_directory(std::span<char> out, std::string_view& directory) {
  wchar_t* wide = wide_buffer(1);
  const DWORD units = GetCurrentDirectoryW(static_cast<DWORD>(kMaxPath), wide);
  if (units == 0) return failure("GetCurrentDirectoryW");
  if (units >= kMaxPath) return Result::failure(ERROR_FILENAME_EXCED_RANGE, "GetCurrentDirectoryW");
  const std::u16string_view text(reinterpret_cast<const char16_t*>(wide), units);
  const std::size_t size = to_utf8_replacing(text, out);
  // Less room left than a character takes: it may have been cut short.
  if (size + 4 > out.size())
    return Result::failure(ERROR_FILENAME_EXCED_RANGE, "WideCharToMultiByte");
  directory = std::string_view(out.data(), size);
  return {};
}

Result find_path(const char* path) {
  const wchar_t* wide = widen(path);
  if (wide == nullptr) return Result::failure(ERROR_FILENAME_EXCED_RANGE, "MultiByteToWideChar");
  // Opening without FILE_FLAG_OPEN_REPARSE_POINT follows links, as the metadata query must;
  // backup semantics let directories open too.
  const File found(reinterpret_cast<File::Native>(
      CreateFileW(wide, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr)));
  if (!found.is_open()) return failure("CreateFileW");
  return {};
}

Result File::close_native(Native native) {
  if (!CloseHandle(reinterpret_cast<HANDLE>(native))) return failure("CloseHandle");
  return {};
}

namespace {

HANDLE handle_of(const File& file) {
  return reinterpret_cast<HANDLE>(file.native());
}

// An owner for a handle that CreateFileW gave, which is INVALID_HANDLE_VALUE where it failed.
File owning(HANDLE handle) {
  return File(reinterpret_cast<File::Native>(handle));
}

// One write to a file of the program's own, where every error is a failure.
Result write_handle(void* handle, const char* bytes, std::size_t size, std::size_t& written) {
  DWORD wrote = 0;
  const DWORD request = static_cast<DWORD>(std::min<std::size_t>(size, 0x7fffffff));
  const BOOL done = WriteFile(*static_cast<HANDLE*>(handle), bytes, request, &wrote, nullptr);
  written = wrote;
  if (!done) return failure("WriteFile");
  return {};
}

bool is_exists_error(DWORD error) {
  return error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS;
}

// The file system keeps one name per file: nothing to link with.
bool is_no_links_error(DWORD error) {
  return error == ERROR_INVALID_FUNCTION || error == ERROR_NOT_SUPPORTED ||
         error == ERROR_CALL_NOT_IMPLEMENTED || error == ERROR_INVALID_PARAMETER;
}

// What a create that failed with the last error did.
[[gnu::noinline]] Result not_created(const char* step) {
  const DWORD error = GetLastError();
  return {is_exists_error(error) ? Outcome::exists : Outcome::failed, static_cast<int>(error),
          step};
}

constexpr Result kNotText{Outcome::failed, ERROR_FILENAME_EXCED_RANGE, "MultiByteToWideChar"};

// A new file at `path` for writing, never over anything there.
[[gnu::noinline]] Result create_new(const char* path, DWORD access, DWORD share, DWORD flags,
                                    File& out) {
  const wchar_t* wide = widen(path);
  if (wide == nullptr) return kNotText;
  File file = owning(CreateFileW(wide, access, share, nullptr, CREATE_NEW, flags, nullptr));
  if (!file.is_open()) return not_created("CreateFileW");
  out = std::move(file);
  return {};
}

}  // namespace

void remove_temporary_name(const char*) {
  // A temporary is deleted as its handle closes.
}

void Temporary::discard() {
  path = nullptr;
  (void)file.close();
}

Result open_unnamed_temporary(std::string_view, Temporary&) {
  // Every file has a name here; the named temporary is deleted on close instead.
  return {Outcome::unsupported, 0, "CreateFileW"};
}

Result create_temporary(const char* path, Sharing sharing, Temporary& out) {
  // Deleted when its handle closes, however the process ends, so no kill leaves it behind; not
  // sharing deletion keeps other runs' clean-up away from it meanwhile. Other processes may
  // read it when they share deletion (and writing).
  const DWORD share =
      sharing == Sharing::anyone ? FILE_SHARE_READ | FILE_SHARE_DELETE : FILE_SHARE_READ;
  const Result made = create_new(path, GENERIC_WRITE | DELETE, share,
                                 FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE, out.file);
  if (made.ok()) out.path = path;
  return made;
}

Result hold_file(const File&) {
  // The handle's sharing holds it already.
  return {};
}

Result link_temporary(const Temporary& temporary, const char* path) {
  const wchar_t* wide = widen(path, 0);
  const wchar_t* existing = widen(temporary.path, 1);
  if (wide == nullptr || existing == nullptr) return kNotText;
  if (CreateHardLinkW(wide, existing, nullptr)) return {};
  const DWORD error = GetLastError();
  const Outcome outcome = is_exists_error(error)     ? Outcome::exists
                          : is_no_links_error(error) ? Outcome::unsupported
                                                     : Outcome::failed;
  return {outcome, static_cast<int>(error), "CreateHardLinkW"};
}

Result rename_temporary(Temporary& temporary, const char* path) {
  // Renamed through its own handle, so that it keeps its content and its deletion on close.
  // The target is widened into the request's name.
  auto& rename = wide_buffers.rename;
  const wchar_t* target = widen(path, 1);
  if (target == nullptr) return kNotText;
  const std::size_t units = std::wcslen(target);
  rename.info.ReplaceIfExists = FALSE;
  rename.info.RootDirectory = nullptr;
  rename.info.FileNameLength = static_cast<DWORD>(units * sizeof(wchar_t));
  if (!SetFileInformationByHandle(handle_of(temporary.file), FileRenameInfo, &rename.info,
                                  sizeof(rename))) {
    return failure("SetFileInformationByHandle");
  }
  temporary.path = path;
  return {};
}

Result create_file(const char* path, File& out) {
  return create_new(path, GENERIC_WRITE, FILE_SHARE_READ, FILE_ATTRIBUTE_NORMAL, out);
}

Result rename_without_replacing(const char* from, const char* to) {
  const wchar_t* source = widen(from, 1);
  const wchar_t* target = widen(to, 0);
  if (source == nullptr || target == nullptr) return kNotText;
  if (!MoveFileExW(source, target, 0)) return not_created("MoveFileExW");
  return {};
}

Result remove_file(const char* path) {
  const wchar_t* wide = widen(path);
  if (wide == nullptr) return kNotText;
  if (!DeleteFileW(wide)) return failure("DeleteFileW");
  return {};
}

void list_directory(std::string_view directory, void (*see)(void*, std::string_view),
                    void* context) {
  // "<directory>\\*", widened at once into the second buffer: the first stays free for what
  // `see` does.
  if (directory.size() + 3 > kMaxPath + 4) return;
  wchar_t* const wide = wide_buffer(1);
  int length = 0;
  if (!directory.empty()) {
    length = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, directory.data(),
                                 static_cast<int>(directory.size()), wide,
                                 static_cast<int>(kWideUnits - 3));
    if (length <= 0) return;
    if (!is_path_separator(directory.back())) wide[length++] = L'\\';
  }
  wide[length++] = L'*';
  wide[length] = L'\0';
  WIN32_FIND_DATAW entry;
  const HANDLE search =
      FindFirstFileExW(wide, FindExInfoBasic, &entry, FindExSearchNameMatch, nullptr, 0);
  if (search == INVALID_HANDLE_VALUE) return;
  // A name of MAX_PATH units, three bytes each at most.
  char name[MAX_PATH * 3 + 1];
  do {
    const std::u16string_view units(reinterpret_cast<const char16_t*>(entry.cFileName),
                                    std::wcslen(entry.cFileName));
    if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 || !utf8_length(units)) continue;
    see(context, std::string_view(name, to_utf8(units, name)));
  } while (FindNextFileW(search, &entry));
  FindClose(search);
}

void remove_unless_held(const char* path) {
  // A live run's temporary is held open without sharing deletion, so it refuses to go.
  (void)remove_file(path);
}

namespace {

// The call log's appenders take turns through a lock on one byte far past any real size of
// the log, so that readers are never kept out. Without it, a system that carries out an
// append as a size look-up and a positioned write (Wine does) can put two lines at one place.
OVERLAPPED end_lock_place() {
  OVERLAPPED place{};
  place.Offset = 0;
  place.OffsetHigh = 0x7FFFFFFF;
  return place;
}

}  // namespace

Result open_for_append(const char* path, File& out) {
  const wchar_t* wide = widen(path);
  if (wide == nullptr) return kNotText;
  // Append-only access makes every write land at the end, whoever else appends; opening the
  // link itself, not what it leads to, lets a link be told apart and ignored. Reading, which
  // is never done, is asked for because locking needs it; a log that may not be read is still
  // appended to, unlocked.
  constexpr DWORD kShare = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  File file = owning(CreateFileW(wide, FILE_READ_DATA | FILE_APPEND_DATA | SYNCHRONIZE, kShare,
                                 nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file.is_open() && GetLastError() == ERROR_ACCESS_DENIED) {
    file = owning(CreateFileW(wide, FILE_APPEND_DATA | SYNCHRONIZE, kShare, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  }
  if (!file.is_open()) {
    const DWORD error = GetLastError();
    const bool nothing = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
    return {nothing ? Outcome::absent : Outcome::failed, static_cast<int>(error), "CreateFileW"};
  }
  BY_HANDLE_FILE_INFORMATION info;
  const HANDLE handle = handle_of(file);
  const bool regular =
      GetFileType(handle) == FILE_TYPE_DISK && GetFileInformationByHandle(handle, &info) &&
      (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
  if (!regular) return {Outcome::absent, 0, "GetFileInformationByHandle"};
  out = std::move(file);
  return {};
}

Result lock_for_append(const File& file, AppendLock& lock) {
  OVERLAPPED place = end_lock_place();
  if (!LockFileEx(handle_of(file), LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &place)) {
    // A handle without read access (a log that may only be appended to, see open_for_append)
    // can take no lock at all: such a log is appended to unlocked, as it always was.
    if (GetLastError() == ERROR_ACCESS_DENIED) return {};
    return failure("LockFileEx");
  }
  lock.file_ = file.native();
  return {};
}

void AppendLock::unlock(File::Native file) {
  OVERLAPPED place = end_lock_place();
  (void)UnlockFileEx(reinterpret_cast<HANDLE>(file), 0, 1, 0, &place);
}

Result last_byte(const File& file, char& last) {
  const HANDLE handle = handle_of(file);
  LARGE_INTEGER size;
  if (!GetFileSizeEx(handle, &size) || size.QuadPart == 0) return {Outcome::absent, 0, "ReadFile"};
  // A positioned read; appends still land at the end. A log opened without read access (see
  // open_for_append) cannot tell.
  const auto last_place = static_cast<unsigned long long>(size.QuadPart - 1);
  OVERLAPPED place{};
  place.Offset = static_cast<DWORD>(last_place);
  place.OffsetHigh = static_cast<DWORD>(last_place >> 32);
  char got_byte = '\n';
  DWORD got = 0;
  if (!ReadFile(handle, &got_byte, 1, &got, &place) || got != 1) {
    return {Outcome::absent, 0, "ReadFile"};
  }
  last = got_byte;
  return {};
}

namespace {

std::uint64_t identity_of(const BY_HANDLE_FILE_INFORMATION& info) {
  std::uint64_t value = 0;
  for (const std::uint64_t part : {
           static_cast<std::uint64_t>(info.dwVolumeSerialNumber),
           static_cast<std::uint64_t>(info.nFileIndexHigh) << 32 | info.nFileIndexLow,
           static_cast<std::uint64_t>(info.nFileSizeHigh) << 32 | info.nFileSizeLow,
           static_cast<std::uint64_t>(info.ftLastWriteTime.dwHighDateTime) << 32 |
               info.ftLastWriteTime.dwLowDateTime,
           static_cast<std::uint64_t>(info.ftCreationTime.dwHighDateTime) << 32 |
               info.ftCreationTime.dwLowDateTime,
       }) {
    value = mix_identity(value, part);
  }
  return value;
}

}  // namespace

Result read_regular_file(const char* path, std::span<char> out, FileRead& read) {
  const wchar_t* wide = widen(path);
  if (wide == nullptr) return {Outcome::absent, 0, "MultiByteToWideChar"};
  // Without backup semantics a directory does not open; a link is followed. Sharing delete
  // lets another run take the file while this one reads it.
  const File file =
      owning(CreateFileW(wide, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.is_open()) {
    // A file that is there but may not be opened (no access, held without sharing) has
    // failed; anything else (nothing there, a directory) is absent.
    const DWORD error = GetLastError();
    const DWORD attributes = GetFileAttributesW(wide);
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      return {Outcome::absent, static_cast<int>(error), "CreateFileW"};
    }
    return Result::failure(static_cast<int>(error), "CreateFileW");
  }
  const HANDLE handle = handle_of(file);
  BY_HANDLE_FILE_INFORMATION info;
  if (GetFileType(handle) != FILE_TYPE_DISK || !GetFileInformationByHandle(handle, &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return {Outcome::absent, 0, "GetFileInformationByHandle"};
  }
  std::size_t size = 0;
  while (size < out.size()) {
    DWORD got = 0;
    const DWORD request = static_cast<DWORD>(std::min<std::size_t>(out.size() - size, 1 << 20));
    if (!ReadFile(handle, out.data() + size, request, &got, nullptr)) return failure("ReadFile");
    if (got == 0) break;
    size += got;
  }
  read = {size, identity_of(info)};
  return {};
}

namespace {

// Writes the path of the file `name` beside the program into `out`, NUL-terminated; false
// where it does not fit.
bool path_beside_program(std::string_view name, std::span<char> out) {
  wchar_t* wide = wide_buffer(1);
  const DWORD room = static_cast<DWORD>(kMaxPath);
  const DWORD units = GetModuleFileNameW(nullptr, wide, room);
  // A path that does not fit comes back cut, filling the room.
  if (units == 0 || units >= room) return false;
  DWORD kept = units;
  while (kept > 0 && wide[kept - 1] != L'\\' && wide[kept - 1] != L'/') --kept;
  if (kept + name.size() >= room) return false;
  // The name is ASCII.
  for (std::size_t i = 0; i < name.size(); ++i) wide[kept + i] = static_cast<wchar_t>(name[i]);
  const std::u16string_view text(reinterpret_cast<const char16_t*>(wide), kept + name.size());
  const auto length = utf8_length(text);
  if (!length || *length >= out.size()) return false;
  out[to_utf8(text, out.data())] = '\0';
  return true;
}

}  // namespace

Result read_beside_program(std::string_view name, std::span<char> out, FileRead& read) {
  char path[kMaxBesidePath];
  if (!path_beside_program(name, path)) return {Outcome::absent, 0, "GetModuleFileNameW"};
  return read_regular_file(path, out, read);
}

namespace {

EntryKind kind_of(DWORD attributes) {
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return EntryKind::link;
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return EntryKind::directory;
  if ((attributes & FILE_ATTRIBUTE_DEVICE) != 0) return EntryKind::other;
  return EntryKind::regular_file;
}

}  // namespace

Result look_at(const char* path, EntryKind& kind) {
  const wchar_t* wide = widen(path);
  if (wide == nullptr) return kNotText;
  const DWORD attributes = GetFileAttributesW(wide);
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD error = GetLastError();
    if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) {
      return Result::failure(static_cast<int>(error), "GetFileAttributesW");
    }
    kind = EntryKind::nothing;
    return {};
  }
  kind = kind_of(attributes);
  return {};
}

Result make_directory(const char* path) {
  const wchar_t* wide = widen(path);
  if (wide == nullptr) return kNotText;
  if (!CreateDirectoryW(wide, nullptr)) return failure("CreateDirectoryW");
  return {};
}

Result open_or_create(const char* path, File& out, EntryKind& kind) {
  const wchar_t* wide = widen(path);
  if (wide == nullptr) return kNotText;
  // The reparse point itself is opened, never what it leads to, so that a link is told apart;
  // without backup semantics a directory does not open at all. Reading is asked for because
  // locking needs it.
  constexpr DWORD kShare = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  File file = owning(CreateFileW(wide, FILE_READ_DATA | FILE_APPEND_DATA | SYNCHRONIZE, kShare,
                                 nullptr, OPEN_ALWAYS, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file.is_open()) {
    const Result failed = failure("CreateFileW");
    // What cannot be opened as a file may be something else: say what.
    if (look_at(path, kind).ok() && kind != EntryKind::nothing && kind != EntryKind::regular_file) {
      return {};
    }
    return failed;
  }
  FileState state{};
  if (GetFileType(handle_of(file)) != FILE_TYPE_DISK) {
    state.kind = EntryKind::other;
  } else if (const Result known = file_state(file, state); !known.ok()) {
    return known;
  }
  kind = state.kind;
  if (kind != EntryKind::regular_file) return {};
  out = std::move(file);
  return {};
}

Result file_state(const File& file, FileState& out) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(handle_of(file), &info)) {
    return failure("GetFileInformationByHandle");
  }
  out = {kind_of(info.dwFileAttributes),
         static_cast<std::uint64_t>(info.nFileSizeHigh) << 32 | info.nFileSizeLow,
         info.nNumberOfLinks};
  return {};
}

Result append(const File& file, std::string_view bytes) {
  HANDLE handle = handle_of(file);
  std::size_t written = 0;
  if (const Result wrote = write_all({write_handle, &handle}, bytes, written); !wrote.ok()) {
    return wrote;
  }
  if (written != bytes.size()) return Result::failure(ERROR_DISK_FULL, "WriteFile");
  return {};
}

std::uint64_t process_id() {
  return GetCurrentProcessId();
}

std::uint64_t pid_namespace() {
  return 0;
}

void handle_termination(Termination how) {
  termination = how;
  termination_set = true;
  // A process started in a new process group has Ctrl+C turned off; a run that asks to hear it
  // turns it on again.
  if (how.kind == Termination::Kind::end) (void)SetConsoleCtrlHandler(nullptr, FALSE);
  (void)SetConsoleCtrlHandler(on_console_control, TRUE);
}

void limit_waiting(Duration limit, void (*end)()) {
  ending_past_limit = end;
  HANDLE timer = nullptr;
  const std::uint64_t milliseconds = std::max<std::uint64_t>(limit.milliseconds_rounded_up(), 1);
  (void)CreateTimerQueueTimer(&timer, nullptr, on_wait_limit, nullptr,
                              static_cast<DWORD>(std::min<std::uint64_t>(milliseconds, 0xFFFFFFFE)),
                              0, WT_EXECUTEONLYONCE);
}

std::uint64_t unique_number() {
  // Process ids repeat (under Wine every run may have the same one); the counter sets runs of
  // one id apart.
  LARGE_INTEGER counter{};
  QueryPerformanceCounter(&counter);
  return static_cast<std::uint64_t>(counter.QuadPart) ^
         (static_cast<std::uint64_t>(GetCurrentProcessId()) << 40);
}

}  // namespace stub_vop::platform
