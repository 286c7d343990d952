#pragma once
// Shared pieces of the connector's tests: a temporary folder and a recording application.

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/connector/application.h"
#include "app/platform/atomic_file.h"
#include "tests/support/temp_dir.h"

namespace tw::connector::testing {

using tw::testing::TempDir;

// The service route where the connector registers its capability, spelled out as the service has
// it.
inline constexpr const char* kCapabilitiesRoute = "/connectors/capabilities/computer";

// Names in `folder` that start with "tmp-".
inline std::vector<std::string> temporaries(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ignored)) {
    const auto name = entry.path().filename().string();
    if (name.rfind("tmp-", 0) == 0) names.push_back(name);
  }
  return names;
}

inline std::string read_text(const std::filesystem::path& path) {
  auto bytes = read_whole_file(path);
  return bytes ? *bytes : std::string("<unreadable: ") + bytes.error().message + ">";
}

inline unsigned file_mode(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return 0;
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
