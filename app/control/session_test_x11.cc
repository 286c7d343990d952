#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "app/control/session_api.h"
#include "tests/support/x_display.h"

namespace tw::control {
namespace {

// Restores DISPLAY after a case that points it elsewhere.
struct DisplayVariable {
  DisplayVariable() {
    if (const char* value = std::getenv("DISPLAY")) saved = value;
  }
  ~DisplayVariable() {
    if (saved.empty()) {
      unsetenv("DISPLAY");
    } else {
      setenv("DISPLAY", saved.c_str(), 1);
    }
  }
  std::string saved;
};

TEST(X11Session, InteractiveOnlyWhenTheDisplayAnswers) {
  testing::XDisplay x(/*window_manager=*/false);
  DisplayVariable restore;
  EXPECT_TRUE(is_interactive_desktop());
  EXPECT_TRUE(platform_session().is_interactive_desktop());

  // No server behind this number (and no TCP port for it).
  setenv("DISPLAY", ":65000", 1);
  EXPECT_FALSE(is_interactive_desktop());
  setenv("DISPLAY", "not a display", 1);
  EXPECT_FALSE(is_interactive_desktop());
  unsetenv("DISPLAY");
  EXPECT_FALSE(is_interactive_desktop());

  setenv("DISPLAY", x.name().c_str(), 1);
  EXPECT_TRUE(is_interactive_desktop());
}

TEST(X11Session, AccessStatusFromOneProbe) {
  testing::XDisplay x(/*window_manager=*/false);
  DisplayVariable restore;
  const bool root = geteuid() == 0;
  for (const bool live : {true, false}) {
    if (!live) setenv("DISPLAY", ":65000", 1);
    const WindowsAccessStatus status = query_windows_access();
    EXPECT_EQ(status.elevated, root);
    EXPECT_EQ(status.canElevate, root);
    for (const bool field : {status.interactiveDesktop, status.screenCapture, status.uiAutomation,
                             status.inputSynthesis}) {
      EXPECT_EQ(field, live);
    }
  }
}

}  // namespace
}  // namespace tw::control
