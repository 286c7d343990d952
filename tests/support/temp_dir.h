#pragma once
// A private folder for one test (mode 0700, like mkdtemp), removed with everything in it when
// the object goes.

#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace tw::testing {

class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "tw-test") {
    std::random_device random;
    const auto root = std::filesystem::temp_directory_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
      auto candidate = root / (std::string(prefix) + "-" + std::to_string(random()));
      std::error_code error;
      // Only a folder made by this call is ours: an existing one belongs to someone else.
      if (std::filesystem::create_directory(candidate, error)) {
        std::filesystem::permissions(candidate, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::replace, error);
        path_ = std::move(candidate);
        return;
      }
    }
    throw std::runtime_error("no temporary folder could be made under " + root.string());
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

}  // namespace tw::testing
