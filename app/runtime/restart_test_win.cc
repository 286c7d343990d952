// The restart after an installer: the waiter keeps the installer's handle and starts the program
// only once the installer has ended, after the process that asked for it is gone if need be.

#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "app/runtime/restart_win.h"
#include "tests/support/temp_dir.h"

namespace tw::runtime {
namespace {

std::wstring system_program(const wchar_t* name) {
  wchar_t system[MAX_PATH + 1];
  const UINT length = GetSystemDirectoryW(system, MAX_PATH + 1);
  return std::wstring(system, length) + L"\\" + name;
}

// Waits, on the folder's change notifications, until `file` exists or `limit` has passed.
bool wait_for_file(const std::filesystem::path& file, std::chrono::seconds limit) {
  HANDLE change =
      FindFirstChangeNotificationW(file.parent_path().c_str(), FALSE, FILE_NOTIFY_CHANGE_FILE_NAME);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool found = false;
  while (!(found = std::filesystem::exists(file)) && std::chrono::steady_clock::now() < deadline) {
    // The timeout only bounds a missed notification; the file's name change ends the wait.
    if (change != INVALID_HANDLE_VALUE) {
      WaitForSingleObject(change, 1000);
      FindNextChangeNotification(change);
    } else {
      WaitForSingleObject(GetCurrentProcess(), 100);
    }
  }
  if (change != INVALID_HANDLE_VALUE) FindCloseChangeNotification(change);
  return found;
}

TEST(RestartAfterInstaller, StartsTheProgramOnlyAfterTheInstallerHasEnded) {
  testing::TempDir dir("tw-restart");
  const std::wstring cmd = system_program(L"cmd.exe");
  const std::filesystem::path installed = dir / "installed";
  const std::filesystem::path started = dir / "started";
  const std::filesystem::path early = dir / "early";

  // The stand-in installer leaves its mark when it runs, which it does only once resumed.
  std::wstring command = L"cmd.exe /c type nul > " + installed.wstring();
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION installer{};
  ASSERT_TRUE(CreateProcessW(cmd.c_str(), command.data(), nullptr, nullptr, FALSE, CREATE_SUSPENDED,
                             nullptr, nullptr, &startup, &installer));
  HANDLE kept = nullptr;
  ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), installer.hProcess, GetCurrentProcess(), &kept,
                              SYNCHRONIZE, FALSE, 0));
  restart_after_installer(kept, dir.path());
  EXPECT_TRUE(restart_waits_for_installer());

  const std::string program = std::filesystem::path(cmd).string();
  const std::string check = "if exist " + installed.string() + " (type nul > " + started.string() +
                            ") else (type nul > " + early.string() + ")";
  ASSERT_TRUE(start_program_again(program, {"/c", check}, TESSELWICK_TEST_PROGRAM_DIR));
  EXPECT_FALSE(restart_waits_for_installer());
  EXPECT_TRUE(std::filesystem::exists(dir / "tesselwick_restart.exe"));

  // A waiter that did not wait would start the program within this time; under load the check
  // only grows weaker, it never fails a sound waiter.
  EXPECT_FALSE(wait_for_file(early, std::chrono::seconds(3)));
  // This process lets go of the installer: the waiter's inherited handle is what it waits on.
  ResumeThread(installer.hThread);
  CloseHandle(installer.hThread);
  CloseHandle(installer.hProcess);
  ASSERT_TRUE(wait_for_file(started, std::chrono::seconds(60))) << "early: " << exists(early);
  EXPECT_FALSE(std::filesystem::exists(early));
}

TEST(RestartAfterInstaller, StartsTheProgramAtOnceWithoutAnInstaller) {
  testing::TempDir dir("tw-restart");
  const std::filesystem::path started = dir / "started";
  ASSERT_FALSE(restart_waits_for_installer());
  ASSERT_TRUE(start_program_again(std::filesystem::path(system_program(L"cmd.exe")).string(),
                                  {"/c", "type nul > " + started.string()},
                                  TESSELWICK_TEST_PROGRAM_DIR));
  EXPECT_TRUE(wait_for_file(started, std::chrono::seconds(60)));
  EXPECT_FALSE(std::filesystem::exists(dir / "tesselwick_restart.exe"));
}

}  // namespace
}  // namespace tw::runtime
