/*
 * Finds and prepares the per-user data folder on Linux. application_data_directory joins the
 * identifier to an absolute XDG_DATA_HOME, or otherwise to the home folder's .local/share, and
 * only computes that path. make_private_directory then creates the path one component at a time
 * and narrows the final folder to 0700, so it must run before anything is written there.
 */
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "app/platform/app_paths.h"
#include "base/os_error.h"

namespace tw {

namespace {

// An absolute HOME wins. Otherwise the password entry for the real user id is read, into a buffer
// of the size sysconf suggests or 16384 bytes when it gives none. An empty path means neither
// source gave an absolute folder.
std::filesystem::path home_directory() {
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') return home;
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] == '/') {
    return found->pw_dir;
  }
  return {};
}

}  // namespace

Result<std::filesystem::path> application_data_directory(std::string_view identifier) {
  // A '/' would add folders, and "." or ".." would name the data home or its parent instead of a
  // folder of its own.
  if (identifier.empty() || identifier.find('/') != std::string_view::npos || identifier == "." ||
      identifier == "..") {
    return make_error("The application identifier is not a valid folder name.");
  }
  // Relative values are invalid by the XDG rules and are ignored.
  if (const char* data_home = std::getenv("XDG_DATA_HOME");
      data_home != nullptr && data_home[0] == '/') {
    return std::filesystem::path(data_home) / identifier;
  }
  const auto home = home_directory();
  if (home.empty()) {
    return make_error("The application data directory is unavailable: no home directory is known.");
  }
  return home / ".local" / "share" / identifier;
}

Status make_private_directory(const std::filesystem::path& folder) {
  std::filesystem::path current;
  // For /home/u/.local/share/tw the loop tries "/", "/home" and so on in turn; components that
  // already exist give EEXIST and are passed over.
  for (const auto& part : folder) {
    current /= part;
    if (::mkdir(current.c_str(), 0700) != 0 && errno != EEXIST) {
      return os_error(errno).with_context("Could not create the folder " + current.string());
    }
  }
  struct stat info {};
  // lstat, not stat: a symbolic link at the final name is not followed, so it fails the S_ISDIR
  // check below with ENOTDIR.
  if (::lstat(folder.c_str(), &info) != 0) {
    return os_error(errno).with_context("Could not create the folder " + folder.string());
  }
  if (!S_ISDIR(info.st_mode)) {
    return os_error(ENOTDIR).with_context("Could not create the folder " + folder.string());
  }
  // An earlier version let the web view make it first, open to everyone.
  if ((info.st_mode & 077) != 0 && info.st_uid == ::geteuid() &&
      ::chmod(folder.c_str(), 0700) != 0) {
    return os_error(errno).with_context("Could not make the folder " + folder.string() +
                                        " private");
  }
  return {};
}

}  // namespace tw
