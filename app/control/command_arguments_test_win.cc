#include <gtest/gtest.h>

#include "app/control/command_arguments.h"
#include "app/control/dispatch.h"

namespace tw::control {
namespace {

TEST(WindowsControlError, SystemMessageThenHresult) {
  const struct {
    unsigned long code;
    const char* suffix;
  } cases[] = {
      {5, " (0x80070005)"},   // ERROR_ACCESS_DENIED
      {87, " (0x80070057)"},  // ERROR_INVALID_PARAMETER
      {0, " (0x00000000)"},
  };
  for (const auto& c : cases) {
    const Error failure = windows_control_error(c.code);
    EXPECT_EQ(failure.os_code, static_cast<int>(c.code));
    const EngineError error = engine_error(failure);
    const std::string suffix = c.suffix;
    ASSERT_GT(error.message.size(), suffix.size()) << error.message;
    EXPECT_EQ(error.message.substr(error.message.size() - suffix.size()), suffix);
    // The system text loses its trailing line break before the code is appended.
    const char last = error.message[error.message.size() - suffix.size() - 1];
    EXPECT_TRUE(last != ' ' && last != '\r' && last != '\n' && last != '\t') << error.message;
    EXPECT_EQ(error.code, ErrorCode::WINDOWS_CONTROL_ERROR);
    EXPECT_FALSE(error.retryable);
  }
  // No system message: the HRESULT alone.
  EXPECT_EQ(windows_control_error(0xFFFF).message, "0x8007FFFF");
}

}  // namespace
}  // namespace tw::control
