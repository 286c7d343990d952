// ShellExecuteExW on the real (wine) shell.
#include <windows.h>

#include <objbase.h>

#include <gtest/gtest.h>

#include <thread>

#include "app/control/launch_api.h"

namespace tw::control {
namespace {

// The first launch must succeed and yield a nonzero handle whose process id is readable and which
// then closes; the second names a program the shell cannot find, and that must surface as
// ERROR_FILE_NOT_FOUND in last_error.
TEST(ShellLaunch, StartsAProgramAndReportsAMissingOne) {
  LaunchApi& api = *platform_launch();
  const ShellExecution started = api.shell_execute("cmd.exe", "/c exit 0");
  ASSERT_TRUE(started.call.ok) << started.call.last_error;
  ASSERT_NE(started.process, 0u);
  EXPECT_GT(api.process_id(started.process), 0u);
  EXPECT_TRUE(api.close_handle(started.process).ok);

  const ShellExecution missing = api.shell_execute("tw-no-such-program.exe", std::nullopt);
  EXPECT_FALSE(missing.call.ok);
  EXPECT_EQ(missing.call.last_error, static_cast<unsigned long>(ERROR_FILE_NOT_FOUND));
}

TEST(ShellLaunch, TheCallingThreadHasComWhenTheShellRuns) {
  HRESULT second = E_FAIL;
  // On a fresh thread, shell_execute must leave COM initialised as an apartment; a second
  // CoInitializeEx then reports S_FALSE, and the CoUninitialize balances only that second call.
  std::jthread caller([&] {
    (void)platform_launch()->shell_execute("tw-no-such-program.exe", std::nullopt);
    // S_FALSE: COM was already initialised on this thread, as an apartment thread.
    second = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    if (SUCCEEDED(second)) CoUninitialize();
  });
  caller.join();
  EXPECT_EQ(second, S_FALSE);
}

}  // namespace
}  // namespace tw::control
