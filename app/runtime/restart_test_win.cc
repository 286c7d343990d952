// The restart after an update: the waiter runs the installer only once the program that asked for
// the restart has ended, then starts the program again; without an update the program starts at
// once.

#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "app/platform/process.h"
#include "app/runtime/restart_win.h"
#include "base/wide_text.h"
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

std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The waiter, from a folder of its own as the update's, given a stand-in for the program that
// asked for the restart: msiexec runs only once that program has ended, its failure (the package
// is none) is reported on the waiter's standard error and beside it, and the program starts all
// the same.
TEST(RestartWaiter, InstallsOnlyOnceTheProgramHasEndedThenStartsItAgain) {
  testing::TempDir dir("tw-restart");
  const std::filesystem::path waiter = dir / kRestartWaiterName;
  ASSERT_TRUE(
      CopyFileW((std::filesystem::path(TESSELWICK_TEST_PROGRAM_DIR) / kRestartWaiterName).c_str(),
                waiter.c_str(), FALSE));
  const std::filesystem::path package = dir / "tesselwick-0.3.27.msi";
  std::ofstream(package, std::ios::binary) << "no package";
  const std::filesystem::path started = dir / "started";
  const std::filesystem::path record = dir / kInstallFailureRecord;

  // The program that asks for the restart ends only once resumed.
  const std::wstring cmd = system_program(L"cmd.exe");
  std::wstring command = L"cmd.exe /c exit 0";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION program{};
  ASSERT_TRUE(CreateProcessW(cmd.c_str(), command.data(), nullptr, nullptr, FALSE, CREATE_SUSPENDED,
                             nullptr, nullptr, &startup, &program));
  HANDLE inherited = nullptr;
  ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), program.hProcess, GetCurrentProcess(),
                              &inherited, SYNCHRONIZE, TRUE, 0));
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  const std::filesystem::path errors = dir / "errors";
  HANDLE error = CreateFileW(errors.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit,
                             CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(error, INVALID_HANDLE_VALUE);
  const std::string again = "cmd.exe /c type nul > " + started.string();
  std::wstring line = to_wide(windows_command_line(
      "tesselwick_restart",
      {"--install", std::to_string(reinterpret_cast<std::uintptr_t>(inherited)), package.string(),
       "/quiet", std::filesystem::path(cmd).string(), again}));
  STARTUPINFOW with_error{};
  with_error.cb = sizeof with_error;
  with_error.dwFlags = STARTF_USESTDHANDLES;
  with_error.hStdError = error;
  PROCESS_INFORMATION waiting{};
  ASSERT_TRUE(CreateProcessW(waiter.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                             nullptr, &with_error, &waiting));
  CloseHandle(inherited);
  CloseHandle(error);

  // A waiter that did not wait would have run msiexec, which fails at once, within this time;
  // under load the check only grows weaker, it never fails a sound waiter.
  EXPECT_FALSE(wait_for_file(record, std::chrono::seconds(3)));
  EXPECT_FALSE(std::filesystem::exists(started));
  ResumeThread(program.hThread);
  CloseHandle(program.hThread);
  CloseHandle(program.hProcess);
  ASSERT_TRUE(wait_for_file(started, std::chrono::seconds(120)));
  ASSERT_EQ(WaitForSingleObject(waiting.hProcess, 60000), WAIT_OBJECT_0);
  DWORD code = 1;
  GetExitCodeProcess(waiting.hProcess, &code);
  CloseHandle(waiting.hThread);
  CloseHandle(waiting.hProcess);
  EXPECT_EQ(code, 0u);
  const std::string reported = file_text(record);
  EXPECT_THAT(reported,
              ::testing::MatchesRegex(
                  "Could not install the update: msiexec ended with exit code \\d+\\.\n"));
  EXPECT_EQ(file_text(errors), reported);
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
