/*
 * Test helpers: TempDir makes a unique folder under the system temp path and deletes it with all
 * its contents on destruction. FakeApplication records each URL it is asked to open and fails on
 * demand through its error strings. Small functions read a file's text and its permission bits.
 */
#pragma once
// Shared pieces of the connector's tests: a temporary folder and a recording application.

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/connector/application.h"
#include "app/platform/atomic_file.h"

namespace tw::connector::testing {

class TempDir {
 public:
  TempDir() {
    // mkdtemp fills in the six X's in place; if it fails, path_ stays empty and later calls act on
    // an empty path.
    std::string pattern = (std::filesystem::temp_directory_path() / "tw-connector-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    // The error_code overload keeps the destructor from throwing when removal fails.
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

  // Names in the folder that start with "tmp-".
  std::vector<std::string> temporaries() const {
    std::vector<std::string> names;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(path_, ignored)) {
      const auto name = entry.path().filename().string();
      if (name.rfind("tmp-", 0) == 0) names.push_back(name);
    }
    return names;
  }

 private:
  std::filesystem::path path_;
};

inline std::string read_text(const std::filesystem::path& path) {
  auto bytes = read_whole_file(path);
  // A failed read gives a marked text rather than an error, so a test that compares contents shows
  // why.
  return bytes ? *bytes : std::string("<unreadable: ") + bytes.error().message + ">";
}

inline unsigned file_mode(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return 0;
  // Keeps the permission, setuid, setgid and sticky bits, so 0100644 becomes 0644; 0 means stat
  // failed.
  return info.st_mode & 07777;
}

class FakeApplication : public ConnectorApplication {
 public:
  FakeApplication(std::string identifier, std::filesystem::path folder)
      : identifier_(std::move(identifier)), folder_(std::move(folder)) {}
  std::string identifier() const override { return identifier_; }
  Result<std::filesystem::path> data_directory() const override {
    if (!folder_error.empty()) return make_error(folder_error);
    return folder_;
  }
  Status open_url(const std::string& url) const override {
    // The URL is recorded before the error check, so a failing open is still listed.
    opened.push_back(url);
    if (!open_error.empty()) return make_error(open_error);
    return {};
  }

  mutable std::vector<std::string> opened;
  std::string open_error;
  std::string folder_error;

 private:
  std::string identifier_;
  std::filesystem::path folder_;
};

// True when the process runs with a Secret Service (test_keyring.sh without --no-bus).
inline bool secret_service_expected() {
  const char* mode = std::getenv("TW_TEST_KEYRING_MODE");
  return mode != nullptr && std::string(mode) == "keyring";
}

}  // namespace tw::connector::testing
