/*
 * Implements the file functions with Windows handles. Reads open with full sharing and go through
 * read_to_end, which enforces a byte limit; read_regular_file first checks the handle's type,
 * folder attribute and size. write_file_atomically writes a CREATE_NEW temporary beside the
 * target, flushes it, moves it with MOVEFILE_WRITE_THROUGH and deletes it on any failure. The
 * FileMode argument is not used.
 */
#include <windows.h>

#include <limits>
#include <string>
#include <system_error>

#include "app/platform/atomic_file.h"
#include "app/platform/uuid.h"
#include "base/os_error.h"

namespace tw {

namespace {

Error os_failure(DWORD code) {
  return os_error(static_cast<int>(code));
}

Error too_large(std::size_t max_bytes) {
  return make_error("it holds more than " + std::to_string(max_bytes) + " bytes.",
                    ErrorKind::kInvalidArgument);
}

// A file that grows while it is read is held to the same limit.
Result<std::string> read_to_end(HANDLE file, std::size_t max_bytes) {
  std::string content;
  char buffer[65536];
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(file, buffer, sizeof buffer, &got, nullptr)) return os_failure(GetLastError());
    if (got == 0) break;
    // content.size() never exceeds max_bytes, so the subtraction cannot wrap. With a limit of 16,
    // 10 bytes held and 7 read, 7 > 6 is refused.
    if (got > max_bytes - content.size()) return too_large(max_bytes);
    content.append(buffer, got);
  }
  return content;
}

}  // namespace

Result<std::string> read_regular_file(const std::filesystem::path& path, std::size_t max_bytes) {
  // A directory fails here with the system's own error. Opening a pipe's name does not wait.
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return os_failure(GetLastError());
  struct Closer {
    HANDLE handle;
    ~Closer() { CloseHandle(handle); }
  } closer{file};
  // Pipes and character devices such as NUL report another type; only FILE_TYPE_DISK goes on.
  if (GetFileType(file) != FILE_TYPE_DISK) {
    return make_error("it is a device or a pipe, not a regular file.", ErrorKind::kInvalidArgument);
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(file, &info)) return os_failure(GetLastError());
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return os_failure(ERROR_DIRECTORY);
  }
  // The size comes in two 32-bit halves; high 1 and low 0 make 4294967296.
  const unsigned long long size =
      (static_cast<unsigned long long>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  // Refused before reading; read_to_end still stops a file that grows past the limit afterwards.
  if (size > max_bytes) return too_large(max_bytes);
  return read_to_end(file, max_bytes);
}

Result<std::string> read_whole_file(const std::filesystem::path& path) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return os_failure(GetLastError());
  // With the largest size_t as the limit, the size check in read_to_end never triggers.
  auto content = read_to_end(file, std::numeric_limits<std::size_t>::max());
  CloseHandle(file);
  return content;
}

Status remove_file(const std::filesystem::path& path) {
  if (!DeleteFileW(path.c_str())) return os_failure(GetLastError());
  return {};
}

Status write_file_atomically(const std::filesystem::path& target, std::string_view content,
                             bool replace, std::string_view no_parent_message, FileMode) {
  const auto parent = target.parent_path();
  if (parent.empty()) return make_error(std::string(no_parent_message));
  std::error_code made;
  std::filesystem::create_directories(parent, made);
  // A parent that exists as a file fails here, reported through error_code_error rather than
  // os_failure.
  if (made) return error_code_error(made);

  TW_ASSIGN_OR_RETURN(auto uuid, new_uuid_v4());
  const auto temporary = parent / ("tmp-" + uuid);

  // CREATE_NEW fails instead of opening an existing file at the temporary name.
  HANDLE file = CreateFileW(temporary.c_str(), GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return os_failure(GetLastError());

  DWORD failure = ERROR_SUCCESS;
  std::string_view rest = content;
  while (failure == ERROR_SUCCESS && !rest.empty()) {
    // WriteFile takes a DWORD length, so content goes out at most 0x40000000 bytes at a time; 3
    // GiB would take three calls.
    const DWORD chunk = rest.size() > 0x40000000 ? 0x40000000UL : static_cast<DWORD>(rest.size());
    DWORD written = 0;
    if (!WriteFile(file, rest.data(), chunk, &written, nullptr)) {
      failure = GetLastError();
    } else {
      rest.remove_prefix(written);
    }
  }
  // Flushed before the move, so the file that takes the target's name already has its content on
  // disk.
  if (failure == ERROR_SUCCESS && !FlushFileBuffers(file)) failure = GetLastError();
  if (failure == ERROR_SUCCESS) {
    // The handle stays open across the move; the delete sharing above allows it.
    DWORD flags = MOVEFILE_WRITE_THROUGH;
    // Without this flag an existing target makes the move fail with ERROR_ALREADY_EXISTS, and the
    // target is left untouched.
    if (replace) flags |= MOVEFILE_REPLACE_EXISTING;
    if (!MoveFileExW(temporary.c_str(), target.c_str(), flags)) failure = GetLastError();
  }
  // Closed on every path; a failed close is reported only when nothing failed before it.
  if (!CloseHandle(file) && failure == ERROR_SUCCESS) failure = GetLastError();
  if (failure != ERROR_SUCCESS) {
    DeleteFileW(temporary.c_str());
    return os_failure(failure);
  }
  return {};
}

}  // namespace tw
