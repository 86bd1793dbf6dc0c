// The companion's steps on Windows: wide-character paths, handles that share everything, and
// process handles, which name a process for good.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <algorithm>
#include <utility>

#include "platform/survey.hpp"
#include "platform/wide_path.hpp"

namespace stub_vop::platform {
namespace {

using Outcome = Result::Outcome;

Result failure(const char* step) {
  return Result::failure(static_cast<int>(GetLastError()), step);
}

constexpr Result kNotText{Outcome::failed, ERROR_FILENAME_EXCED_RANGE, "MultiByteToWideChar"};

HANDLE handle_of(const File& file) {
  return reinterpret_cast<HANDLE>(file.native());
}

// An owner for a handle that CreateFileW gave, which is INVALID_HANDLE_VALUE where it failed.
File owning(HANDLE handle) {
  return File(reinterpret_cast<File::Native>(handle));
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

Result look_at_file(const char* path, FileFacts& out) {
  const wchar_t* wide = widen(path);
  if (wide == nullptr) return kNotText;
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

Result open_to_read(const char* path, File& out, EntryKind& kind) {
  const wchar_t* wide = widen(path);
  if (wide == nullptr) return kNotText;
  // The reparse point itself, never what it leads to; without backup semantics a directory
  // does not open.
  File file = owning(CreateFileW(wide, GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file.is_open()) {
    const Result failed = failure("CreateFileW");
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
  if (GetFileType(handle_of(file)) != FILE_TYPE_DISK ||
      !GetFileInformationByHandle(handle_of(file), &info)) {
    kind = EntryKind::other;
    return {};
  }
  kind = kind_of(info.dwFileAttributes);
  if (kind != EntryKind::regular_file) return {};
  out = std::move(file);
  return {};
}

Result facts_of(const File& file, FileFacts& out) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(handle_of(file), &info)) {
    return failure("GetFileInformationByHandle");
  }
  out = facts_from(info);
  return {};
}

Result read_at(const File& file, std::uint64_t offset, std::span<char> out, std::size_t& got) {
  OVERLAPPED place{};
  place.Offset = static_cast<DWORD>(offset);
  place.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD read = 0;
  const DWORD request = static_cast<DWORD>(std::min<std::size_t>(out.size(), 1 << 20));
  if (!ReadFile(handle_of(file), out.data(), request, &read, &place)) {
    if (GetLastError() == ERROR_HANDLE_EOF) {
      got = 0;
      return {};
    }
    return failure("ReadFile");
  }
  got = read;
  return {};
}

Result try_shared_lock(const File& file, bool& taken) {
  // The call log's appenders lock one byte far past any real size of the log (platform's
  // lock_for_append); sharing it keeps them out while the log is read, and never keeps out a
  // reader.
  OVERLAPPED place{};
  place.OffsetHigh = 0x7FFFFFFF;
  taken = LockFileEx(handle_of(file), LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &place) != 0;
  if (taken) return {};
  const DWORD error = GetLastError();
  if (error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING) return {};
  return {error == ERROR_NOT_SUPPORTED ? Outcome::unsupported : Outcome::failed,
          static_cast<int>(error), "LockFileEx"};
}

Result look_at_run_file(const char* path, RunFileState& state) {
  // The system deletes a run's file as its process ends: a file that opens is a live run.
  const wchar_t* wide = widen(path);
  if (wide == nullptr) return kNotText;
  const File file =
      owning(CreateFileW(wide, GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING, 0, nullptr));
  if (!file.is_open()) {
    if (!is_not_found(GetLastError())) return failure("CreateFileW");
    state = RunFileState::gone;
    return {};
  }
  state = RunFileState::alive;
  return {};
}

Result open_process(std::uint64_t pid, Process& out) {
  out = {File(), pid};
  if (pid == 0 || pid > 0xFFFFFFFFull) return {Outcome::absent, 0, nullptr};
  const HANDLE handle =
      OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (handle == nullptr) {
    const DWORD error = GetLastError();
    return {error == ERROR_INVALID_PARAMETER ? Outcome::absent : Outcome::failed,
            static_cast<int>(error), "OpenProcess"};
  }
  out.handle = File(reinterpret_cast<File::Native>(handle));
  return {};
}

Result end_process(const Process& process, Ending) {
  const HANDLE handle = handle_of(process.handle);
  if (!TerminateProcess(handle, 1)) {
    // One that has ended already cannot be ended again.
    if (WaitForSingleObject(handle, 0) == WAIT_OBJECT_0) return {};
    return failure("TerminateProcess");
  }
  return {};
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

Result replace_file(const char* path, const char* temporary_path, std::string_view content) {
  const wchar_t* target = widen(path, 0);
  const wchar_t* temporary = widen(temporary_path, 1);
  if (target == nullptr || temporary == nullptr) return kNotText;
  File file = owning(CreateFileW(temporary, GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                                 FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.is_open()) return failure("CreateFileW");
  Result wrote = append(file, content);
  if (const Result closed = file.close(); wrote.ok()) wrote = closed;
  if (wrote.ok() && !MoveFileExW(temporary, target, MOVEFILE_REPLACE_EXISTING)) {
    wrote = failure("MoveFileExW");
  }
  if (!wrote.ok()) DeleteFileW(temporary);
  return wrote;
}

}  // namespace stub_vop::platform
