/*
 * Checks on POSIX that windows_control_error keeps the errno value as os_code, and that
 * engine_error turns it into a non-retryable WINDOWS_CONTROL_ERROR whose message is the system's
 * text followed by the code in HRESULT form.
 */
#include <cerrno>

#include <gtest/gtest.h>

#include "app/control/command_arguments.h"
#include "app/control/dispatch.h"

namespace tw::control {
namespace {

TEST(WindowsControlError, SystemMessageAndWin32Hresult) {
  const struct {
    unsigned long code;
    const char* message;
  } cases[] = {
      {EACCES, "Permission denied (0x8007000D)"},
      {ENOENT, "No such file or directory (0x80070002)"},
      {0, "Success (0x00000000)"},
  };
  for (const auto& c : cases) {
    const Error failure = windows_control_error(c.code);
    EXPECT_EQ(failure.os_code, static_cast<int>(c.code));
    const EngineError error = engine_error(failure);
    EXPECT_EQ(error.message, c.message);
    EXPECT_EQ(error.code, ErrorCode::WINDOWS_CONTROL_ERROR);
    EXPECT_FALSE(error.retryable);
  }
}

}  // namespace
}  // namespace tw::control
