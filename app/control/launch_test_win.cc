// ShellExecuteExW on the real (wine) shell.
#include <windows.h>

#include <gtest/gtest.h>

#include "app/control/launch_api.h"

namespace tw::control {
namespace {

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

}  // namespace
}  // namespace tw::control
