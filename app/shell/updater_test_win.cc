// Installing an update on Windows: the package lands in a folder of its own under the user's
// temporary folder and goes to msiexec; anything but a Windows Installer file is refused first.

#include <windows.h>

#include <aclapi.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "app/runtime/restart_win.h"
#include "app/shell/updater.h"
#include "tests/support/matchers.h"
#include "tests/support/temp_dir.h"

namespace tw::shell {
namespace {

using testing::ErrorIs;
using testing::IsOk;

// The temporary folder this process's calls see, for as long as the object lives.
class PrivateTemp {
 public:
  PrivateTemp() {
    wchar_t old[MAX_PATH + 1];
    const DWORD length = GetEnvironmentVariableW(L"TMP", old, MAX_PATH + 1);
    if (length > 0 && length <= MAX_PATH) old_ = std::wstring(old, length);
    SetEnvironmentVariableW(L"TMP", dir_.path().wstring().c_str());
  }
  ~PrivateTemp() { SetEnvironmentVariableW(L"TMP", old_ ? old_->c_str() : nullptr); }
  const std::filesystem::path& path() const { return dir_.path(); }

  std::vector<std::filesystem::path> files() const {
    std::vector<std::filesystem::path> found;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_.path())) {
      found.push_back(std::filesystem::relative(entry.path(), dir_.path()));
    }
    return found;
  }

 private:
  testing::TempDir dir_{"tw-update"};
  std::optional<std::wstring> old_;
};

UpdateManifest manifest_for(std::string url) {
  UpdateManifest manifest;
  manifest.version = "0.3.27";
  manifest.url = std::move(url);
  return manifest;
}

TEST(WindowsInstall, RefusesAPackageThatIsNotAnInstallerFileAndWritesNothing) {
  PrivateTemp temp;
  auto outcome = install_update(UpdaterSettings{},
                                manifest_for("https://example.test/tesselwick-0.3.27.zip"), "PK");
  EXPECT_THAT(outcome, ErrorIs("Could not install the update: the package "
                               "tesselwick-0.3.27.zip is not a Windows Installer file."));
  EXPECT_TRUE(temp.files().empty());
}

TEST(WindowsInstall, WritesThePackageUnderAPlainNameAndKeepsItForTheRestart) {
  PrivateTemp temp;
  const std::string package("MSI\0package\r\n", 14);
  // Quotes and spaces would reach msiexec's command line: they become underscores.
  auto outcome = install_update(
      UpdaterSettings{}, manifest_for("https://example.test/a%20b/tesselwick \"x\" 0.3.27.MSI"),
      package);
  ASSERT_THAT(outcome, IsOk());
  EXPECT_EQ(*outcome, InstallOutcome::kInstallsAtRestart);
  // The restart that follows runs the installer.
  EXPECT_TRUE(runtime::restart_waits_for_installer());

  const auto files = temp.files();
  ASSERT_EQ(files.size(), 2u);  // the folder and the package in it
  const std::filesystem::path written = temp.path() / files.back();
  EXPECT_THAT(files.front().string(), ::testing::StartsWith("tesselwick-update-"));
  EXPECT_EQ(written.filename().string(), "tesselwick__x__0.3.27.MSI");
  std::ifstream in(written, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), package);

  // Its folder admits the user and SYSTEM alone, whatever the temporary folder allows.
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const std::wstring folder = (temp.path() / files.front()).wstring();
  ASSERT_EQ(GetNamedSecurityInfoW(folder.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                  nullptr, nullptr, &dacl, nullptr, &descriptor),
            static_cast<DWORD>(ERROR_SUCCESS));
  ASSERT_NE(dacl, nullptr);
  EXPECT_EQ(dacl->AceCount, 2);
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    ASSERT_TRUE(GetAce(dacl, i, &ace));
    EXPECT_EQ(static_cast<ACE_HEADER*>(ace)->AceFlags & INHERITED_ACE, 0);
  }
  LocalFree(descriptor);
}

// What the waiter left after a failed install: the next start reports it once, through the update
// check, and removes the update's folder.
TEST(WindowsInstall, TheNextStartReportsAFailedInstallOnceAndRemovesTheUpdatesFolder) {
  PrivateTemp temp;
  const std::filesystem::path folder = temp.path() / "tesselwick-update-1";
  std::filesystem::create_directory(folder);
  std::ofstream(folder / "tesselwick-0.3.27.msi", std::ios::binary) << "package";
  std::ofstream(folder / runtime::kInstallFailureRecord, std::ios::binary)
      << "Could not install the update: msiexec ended with exit code 1603.\r\n";
  std::filesystem::create_directory(temp.path() / "unrelated");
  {
    ThreadGroup threads;
    finish_earlier_updates(threads);
    threads.stop_and_join(std::chrono::steady_clock::now() + std::chrono::seconds(60));
  }
  EXPECT_FALSE(std::filesystem::exists(folder));
  EXPECT_TRUE(std::filesystem::exists(temp.path() / "unrelated"));
  EXPECT_THAT(check_for_update(UpdaterSettings{}),
              ErrorIs("Could not install the update: msiexec ended with exit code 1603."));
  // Reported once: the next check is a check again.
  const auto next = check_for_update(UpdaterSettings{});
  ASSERT_FALSE(next);
  EXPECT_THAT(next.error().message, ::testing::Not(::testing::HasSubstr("msiexec")));
}

}  // namespace
}  // namespace tw::shell
