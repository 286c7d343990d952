#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "app/platform/app_paths.h"

namespace tw {

namespace {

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

}  // namespace tw
