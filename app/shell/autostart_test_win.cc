// The Run value and its StartupApproved mark in the real HKEY_CURRENT_USER (the wine prefix's).

#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/shell/autostart.h"
#include "base/wide_text.h"

namespace tw::shell {
namespace {

// The test's own spellings of the two key paths that autostart_win.cc opens; registry key names
// match without regard to case, so these reach the same keys.
constexpr wchar_t kRun[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr wchar_t kApproved[] =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run";

// Reads the Run value of `name` as a REG_SZ string and yields nullopt on any failure, including a
// missing value or one of another type, so has_value() tells whether the entry exists.
std::optional<std::wstring> run_value(const std::wstring& name) {
  wchar_t data[2048];
  // RegGetValueW takes the buffer size in bytes, 4096 here, not in characters.
  DWORD size = sizeof data;
  if (RegGetValueW(HKEY_CURRENT_USER, kRun, name.c_str(), RRF_RT_REG_SZ, nullptr, data, &size) !=
      ERROR_SUCCESS) {
    return std::nullopt;
  }
  return std::wstring(data);
}

class RunKey : public ::testing::Test {
 protected:
  // The process id in the name keeps concurrent test processes from sharing one value.
  void SetUp() override {
    // A name of its own, so that nothing of a real installation is touched.
    name_ = "Tesselwick-test-" + std::to_string(GetCurrentProcessId());
    executable_ = *running_executable_path();
    // Both keys exist on every Windows; a fresh wine prefix may lack them.
    for (const wchar_t* path : {kRun, kApproved}) {
      HKEY key = nullptr;
      ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                &key, nullptr),
                ERROR_SUCCESS);
      RegCloseKey(key);
    }
    // parts_ joins the registry-backed manager and the process-wide Run-key store under the test's
    // own name.
    manager_ = platform_start_at_sign_in_manager(name_, executable_, {"--open-at-login"});
    parts_.manager = manager_.get();
    parts_.store = &platform_start_entry_store();
    parts_.product_name = name_;
  }
  // Only the two values are deleted, never the keys; deleting a value that is already gone just
  // returns an error code, which is ignored here.
  void TearDown() override {
    RegDeleteKeyValueW(HKEY_CURRENT_USER, kRun, to_wide(name_).c_str());
    RegDeleteKeyValueW(HKEY_CURRENT_USER, kApproved, to_wide(name_).c_str());
  }

  std::string name_;
  std::string executable_;
  std::unique_ptr<StartAtSignInManager> manager_;
  StartAtSignIn parts_;
};

TEST_F(RunKey, TheValueAppearsAndDisappearsWithTheSetting) {
  const std::wstring name = to_wide(name_);
  EXPECT_FALSE(*get_open_at_login(parts_));
  EXPECT_FALSE(run_value(name).has_value());

  auto on = set_open_at_login(parts_, true);
  ASSERT_TRUE(on.ok()) << on.error().message;
  EXPECT_TRUE(*on);
  EXPECT_EQ(run_value(name), to_wide("\"" + executable_ + "\" --open-at-login"));
  EXPECT_TRUE(*get_open_at_login(parts_));

  // Switched off in the system's start-up settings: the last eight bytes of the mark are set.
  const BYTE off[12] = {0x03, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8};
  ASSERT_EQ(
      RegSetKeyValueW(HKEY_CURRENT_USER, kApproved, name.c_str(), REG_BINARY, off, sizeof off),
      ERROR_SUCCESS);
  // A Run value that is present but carries an off mark reads as off; turning it on again rewrites
  // the mark, so it reads as on.
  EXPECT_FALSE(*get_open_at_login(parts_));
  EXPECT_TRUE(*set_open_at_login(parts_, true));
  EXPECT_TRUE(*get_open_at_login(parts_));

  // Turning it off removes the Run value itself.
  auto disabled = set_open_at_login(parts_, false);
  ASSERT_TRUE(disabled.ok()) << disabled.error().message;
  EXPECT_FALSE(*disabled);
  EXPECT_FALSE(run_value(name).has_value());
  EXPECT_FALSE(*get_open_at_login(parts_));
}

// Values this application would not have written, unquoted or naming another path, read as off,
// and turning on replaces each with the quoted form of this executable.
TEST_F(RunKey, AValueOfAnotherFormReadsAsOffAndTurningOnRewritesIt) {
  const std::wstring name = to_wide(name_);
  for (const std::string& other :
       {executable_ + " --open-at-login",
        std::string("\"C:\\moved\\tesselwick_app.exe\" --open-at-login")}) {
    const std::wstring data = to_wide(other);
    // The size is in bytes and counts the terminating null.
    ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, kRun, name.c_str(), REG_SZ, data.c_str(),
                              static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t))),
              ERROR_SUCCESS);
    EXPECT_FALSE(*get_open_at_login(parts_));
    EXPECT_TRUE(*set_open_at_login(parts_, true));
    EXPECT_EQ(run_value(name), to_wide("\"" + executable_ + "\" --open-at-login"));
  }
}

}  // namespace
}  // namespace tw::shell
