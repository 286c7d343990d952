#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <limits>
#include <string>

#include "app/platform/atomic_file.h"
#include "app/platform/uuid.h"
#include "base/os_error.h"

namespace tw {

namespace {

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() { close(); }
  int get() const { return fd_; }
  // The close's own failure: on some file systems it is where a failed write shows up.
  int close() {
    if (fd_ < 0) return 0;
    const int result = ::close(fd_);
    fd_ = -1;
    return result == 0 || errno == EINTR ? 0 : errno;
  }

 private:
  int fd_;
};

Status make_directories(const std::filesystem::path& folder) {
  std::filesystem::path current;
  for (const auto& part : folder) {
    current /= part;
    if (::mkdir(current.c_str(), 0700) != 0 && errno != EEXIST) return os_error(errno);
  }
  return {};
}

Status write_all(int fd, std::string_view content) {
  while (!content.empty()) {
    const ssize_t written = ::write(fd, content.data(), content.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    content.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

// RENAME_NOREPLACE where the file system has it; otherwise link + unlink, which also refuses
// an existing target.
int move_without_replacing(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return errno;
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  ::unlink(from.c_str());
  return 0;
}

void sync_folder(const std::filesystem::path& folder) {
  // Best effort: the move has happened; some file systems refuse fsync on folders.
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// Directories keep the system's own text; other kinds say what they are.
Error not_regular(mode_t mode) {
  if (S_ISDIR(mode)) return os_error(EISDIR);
  const char* kind = S_ISFIFO(mode)   ? "a named pipe"
                     : S_ISCHR(mode)  ? "a character device"
                     : S_ISBLK(mode)  ? "a block device"
                     : S_ISSOCK(mode) ? "a socket"
                                      : "not a file";
  return make_error(std::string("it is ") + kind + ", not a regular file.",
                    ErrorKind::kInvalidArgument);
}

Error too_large(std::size_t max_bytes) {
  return make_error("it holds more than " + std::to_string(max_bytes) + " bytes.",
                    ErrorKind::kInvalidArgument);
}

// A file that grows while it is read is held to the same limit.
Result<std::string> read_to_end(int fd, std::size_t max_bytes) {
  std::string content;
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    if (got == 0) break;
    if (static_cast<std::size_t>(got) > max_bytes - content.size()) return too_large(max_bytes);
    content.append(buffer, static_cast<std::size_t>(got));
  }
  return content;
}

}  // namespace

Result<std::string> read_regular_file(const std::filesystem::path& path, std::size_t max_bytes) {
  // Looked at before the open: opening a named pipe waits for a writer, and opening a device may
  // act on it.
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return os_error(errno);
  if (!S_ISREG(info.st_mode)) return not_regular(info.st_mode);
  Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) return os_error(errno);
  // Again on what was opened: the name may have been pointed elsewhere in between.
  if (::fstat(fd.get(), &info) != 0) return os_error(errno);
  if (!S_ISREG(info.st_mode)) return not_regular(info.st_mode);
  if (static_cast<std::uintmax_t>(info.st_size) > max_bytes) return too_large(max_bytes);
  return read_to_end(fd.get(), max_bytes);
}

Result<std::string> read_whole_file(const std::filesystem::path& path) {
  Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return os_error(errno);
  return read_to_end(fd.get(), std::numeric_limits<std::size_t>::max());
}

Status remove_file(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0) return os_error(errno);
  return {};
}

Status write_file_atomically(const std::filesystem::path& target, std::string_view content,
                             bool replace, std::string_view no_parent_message, FileMode mode) {
  const auto parent = target.parent_path();
  if (parent.empty()) return make_error(std::string(no_parent_message));
  TW_TRY(make_directories(parent));

  TW_ASSIGN_OR_RETURN(auto uuid, new_uuid_v4());
  const auto temporary = parent / ("tmp-" + uuid);

  Descriptor fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (fd.get() < 0) return os_error(errno);

  Status outcome = write_all(fd.get(), content);
  // The umask may have narrowed the bits given to open.
  if (outcome && mode == FileMode::kExecutable && ::fchmod(fd.get(), 0755) != 0) {
    outcome = os_error(errno);
  }
  if (outcome && ::fsync(fd.get()) != 0) outcome = os_error(errno);
  if (outcome) {
    if (const int code = fd.close(); code != 0) outcome = os_error(code);
  }
  if (outcome) {
    const int code = replace ? (::rename(temporary.c_str(), target.c_str()) == 0 ? 0 : errno)
                             : move_without_replacing(temporary, target);
    if (code != 0) outcome = os_error(code);
  }
  if (!outcome) {
    ::unlink(temporary.c_str());
    return outcome;
  }
  sync_folder(parent);
  return {};
}

}  // namespace tw
