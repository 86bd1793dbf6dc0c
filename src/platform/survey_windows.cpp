// The companion's steps on Windows: wide-character paths, handles that share everything, and
// process handles, which name a process for good.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <algorithm>
#include <iterator>

#include "platform/survey.hpp"

namespace stub_vop::platform {
namespace {

SystemResult failure(const char* call) {
  return {static_cast<int>(GetLastError()), call};
}

wchar_t wide_buffers[2][kMaxPath + 32];

// `path` in UTF-16 in buffer `which`, or nullptr when it is not text or too long.
const wchar_t* widen(const char* path, int which = 0) {
  wchar_t* out = wide_buffers[which];
  const int length = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, out,
                                         static_cast<int>(std::size(wide_buffers[which])));
  return length > 0 ? out : nullptr;
}

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

EntryKind kind_of(DWORD attributes) {
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return EntryKind::link;
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return EntryKind::directory;
  if ((attributes & FILE_ATTRIBUTE_DEVICE) != 0) return EntryKind::other;
  return EntryKind::regular_file;
}

// 100-nanosecond units since 1601, as milliseconds since 1970.
std::int64_t milliseconds_of(FILETIME time) {
  const std::uint64_t units =
      static_cast<std::uint64_t>(time.dwHighDateTime) << 32 | time.dwLowDateTime;
  return static_cast<std::int64_t>(units / 10'000) - 11'644'473'600'000LL;
}

FileFacts facts_from(const BY_HANDLE_FILE_INFORMATION& info) {
  FileFacts facts;
  facts.kind = kind_of(info.dwFileAttributes);
  facts.size = static_cast<std::uint64_t>(info.nFileSizeHigh) << 32 | info.nFileSizeLow;
  facts.identity =
      mix_identity(mix_identity(0, info.dwVolumeSerialNumber),
                   static_cast<std::uint64_t>(info.nFileIndexHigh) << 32 | info.nFileIndexLow);
  facts.written_ms = milliseconds_of(info.ftLastWriteTime);
  return facts;
}

bool is_not_found(DWORD error) {
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

}  // namespace

SystemResult look_at_file(const char* path, FileFacts& out) {
  const wchar_t* wide = widen(path);
  if (wide == nullptr) return {ERROR_FILENAME_EXCED_RANGE, "MultiByteToWideChar"};
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(wide, GetFileExInfoStandard, &data)) {
    if (!is_not_found(GetLastError())) return failure("GetFileAttributesExW");
    out = {};
    return {};
  }
  out = {};
  out.kind = kind_of(data.dwFileAttributes);
  out.size = static_cast<std::uint64_t>(data.nFileSizeHigh) << 32 | data.nFileSizeLow;
  out.written_ms = milliseconds_of(data.ftLastWriteTime);
  return {};
}

SystemResult open_to_read(const char* path, ReadHandle& out, EntryKind& kind) {
  const wchar_t* wide = widen(path);
  if (wide == nullptr) return {ERROR_FILENAME_EXCED_RANGE, "MultiByteToWideChar"};
  // The reparse point itself, never what it leads to; without backup semantics a directory
  // does not open.
  const HANDLE handle = CreateFileW(wide, GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const SystemResult failed = failure("CreateFileW");
    FileFacts facts;
    if (is_not_found(static_cast<DWORD>(failed.code))) {
      kind = EntryKind::nothing;
      return {};
    }
    if (look_at_file(path, facts).ok() && facts.kind != EntryKind::regular_file) {
      kind = facts.kind;
      return {};
    }
    return failed;
  }
  BY_HANDLE_FILE_INFORMATION info;
  if (GetFileType(handle) != FILE_TYPE_DISK || !GetFileInformationByHandle(handle, &info)) {
    CloseHandle(handle);
    kind = EntryKind::other;
    return {};
  }
  kind = kind_of(info.dwFileAttributes);
  if (kind != EntryKind::regular_file) {
    CloseHandle(handle);
    return {};
  }
  out = {reinterpret_cast<std::intptr_t>(handle)};
  return {};
}

SystemResult facts_of(ReadHandle file, FileFacts& out) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(reinterpret_cast<HANDLE>(file.handle), &info)) {
    return failure("GetFileInformationByHandle");
  }
  out = facts_from(info);
  return {};
}

SystemResult read_at(ReadHandle file, std::uint64_t offset, std::span<char> out, std::size_t& got) {
  OVERLAPPED place{};
  place.Offset = static_cast<DWORD>(offset);
  place.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD read = 0;
  const DWORD request = static_cast<DWORD>(std::min<std::size_t>(out.size(), 1 << 20));
  if (!ReadFile(reinterpret_cast<HANDLE>(file.handle), out.data(), request, &read, &place)) {
    if (GetLastError() == ERROR_HANDLE_EOF) {
      got = 0;
      return {};
    }
    return failure("ReadFile");
  }
  got = read;
  return {};
}

void close_read(ReadHandle file) {
  CloseHandle(reinterpret_cast<HANDLE>(file.handle));
}

SharedLock try_shared_lock(ReadHandle file, SystemResult& why) {
  // The call log's appenders lock one byte far past any real size of the log (platform's
  // lock_for_append); sharing it keeps them out while the log is read, and never keeps out a
  // reader.
  OVERLAPPED place{};
  place.OffsetHigh = 0x7FFFFFFF;
  if (LockFileEx(reinterpret_cast<HANDLE>(file.handle), LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
                 &place)) {
    return SharedLock::taken;
  }
  if (GetLastError() == ERROR_LOCK_VIOLATION || GetLastError() == ERROR_IO_PENDING) {
    return SharedLock::held;
  }
  why = failure("LockFileEx");
  return SharedLock::unsupported;
}

RunFileState look_at_run_file(const char* path, SystemResult& why) {
  // The system deletes a run's file as its process ends: a file that opens is a live run.
  const wchar_t* wide = widen(path);
  if (wide == nullptr) {
    why = {ERROR_FILENAME_EXCED_RANGE, "MultiByteToWideChar"};
    return RunFileState::unknown;
  }
  const HANDLE handle =
      CreateFileW(wide, GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING, 0, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    if (is_not_found(GetLastError())) return RunFileState::gone;
    why = failure("CreateFileW");
    return RunFileState::unknown;
  }
  CloseHandle(handle);
  return RunFileState::alive;
}

ProcessOpened open_process(std::uint64_t pid, Process& out, SystemResult& why) {
  out = {-1, pid};
  if (pid == 0 || pid > 0xFFFFFFFFull) return ProcessOpened::gone;
  const HANDLE handle =
      OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (handle == nullptr) {
    if (GetLastError() == ERROR_INVALID_PARAMETER) return ProcessOpened::gone;
    why = failure("OpenProcess");
    return ProcessOpened::failed;
  }
  out.handle = reinterpret_cast<std::intptr_t>(handle);
  return ProcessOpened::opened;
}

SystemResult end_process(const Process& process, Ending) {
  const HANDLE handle = reinterpret_cast<HANDLE>(process.handle);
  if (!TerminateProcess(handle, 1)) {
    // One that has ended already cannot be ended again.
    if (WaitForSingleObject(handle, 0) == WAIT_OBJECT_0) return {};
    return failure("TerminateProcess");
  }
  return {};
}

void close_process(Process& process) {
  if (process.handle != -1) CloseHandle(reinterpret_cast<HANDLE>(process.handle));
  process = {};
}

bool asks_before_forcing() {
  return false;
}

std::int64_t clock_ms() {
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  return milliseconds_of(now);
}

std::int64_t monotonic_ms() {
  return static_cast<std::int64_t>(GetTickCount64());
}

SystemResult replace_file(const char* path, const char* temporary_path, std::string_view content) {
  const wchar_t* target = widen(path, 0);
  const wchar_t* temporary = widen(temporary_path, 1);
  if (target == nullptr || temporary == nullptr) {
    return {ERROR_FILENAME_EXCED_RANGE, "MultiByteToWideChar"};
  }
  const HANDLE handle = CreateFileW(temporary, GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                    CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return failure("CreateFileW");
  SystemResult wrote = append({reinterpret_cast<std::intptr_t>(handle)}, content);
  CloseHandle(handle);
  if (wrote.ok() && !MoveFileExW(temporary, target, MOVEFILE_REPLACE_EXISTING)) {
    wrote = failure("MoveFileExW");
  }
  if (!wrote.ok()) DeleteFileW(temporary);
  return wrote;
}

SystemResult remove_file(const char* path) {
  const wchar_t* wide = widen(path);
  if (wide == nullptr) return {ERROR_FILENAME_EXCED_RANGE, "MultiByteToWideChar"};
  if (!DeleteFileW(wide) && !is_not_found(GetLastError())) return failure("DeleteFileW");
  return {};
}

}  // namespace stub_vop::platform
