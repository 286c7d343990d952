#include "app/control/session_api.h"

#include <gtest/gtest.h>

#include "app/control/session_fake.h"

namespace tw::control {
namespace {

TEST(WindowsAccess, ElevationAndOneSessionProbe) {
  const struct {
    TokenElevation token;
    bool interactive;
    const char* json;
  } cases[] = {
      {{false, false},
       true,
       R"({"elevated":false,"canElevate":false,"interactiveDesktop":true,"screenCapture":true,)"
       R"("uiAutomation":true,"inputSynthesis":true})"},
      {{false, true},
       false,
       R"({"elevated":false,"canElevate":true,"interactiveDesktop":false,"screenCapture":false,)"
       R"("uiAutomation":false,"inputSynthesis":false})"},
      {{true, false},
       true,
       R"({"elevated":true,"canElevate":true,"interactiveDesktop":true,"screenCapture":true,)"
       R"("uiAutomation":true,"inputSynthesis":true})"},
  };
  for (const auto& c : cases) {
    tw::testing::FakeSession session(c.interactive);
    session.elevation = c.token;
    EXPECT_EQ(windows_access_json(query_windows_access(session)).dump(), c.json);
    EXPECT_EQ(session.calls, 1);
  }
}

}  // namespace
}  // namespace tw::control
