/*
 * Checks the runtime's window and tray handlers against FakeApp, whose log records each window
 * call as "label.step", even a step listed in that window's `failing` set. The expectations are:
 * closing any window is refused and hides it; showing main runs the same five steps whatever
 * fails; the tray shows main only on a left-button release and exits only for the exact "quit" id.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/runtime/app_fake.h"
#include "app/runtime/window_behaviour.h"
#include "app/shell/tray.h"

namespace tw::shell {
namespace {

using runtime::testing::FakeApp;
using ::testing::ElementsAre;

// Main is made topmost before it is unminimized, shown and focused, and released from topmost
// last; every test that expects a show compares against this list.
const std::vector<std::string> kShowSteps = {"main.always_on_top(true)", "main.unminimize",
                                             "main.show", "main.set_focus",
                                             "main.always_on_top(false)"};

TEST(WindowBehaviour, CloseRequestsOfAnyWindowAreRefusedAndHideIt) {
  FakeApp app;
  for (const char* label : {"main", "other"}) {
    auto& window = app.add_window(label);
    runtime::WindowEvent close(runtime::WindowEvent::Kind::kCloseRequested);
    runtime::on_window_event(window, close);
    EXPECT_TRUE(close.close_prevented());
  }
  // A failing hide still keeps the window.
  auto& stubborn = app.add_window("stubborn");
  // The hide fails here, yet the close is still prevented and the hide still logged.
  stubborn.failing = {"hide"};
  runtime::WindowEvent close(runtime::WindowEvent::Kind::kCloseRequested);
  runtime::on_window_event(stubborn, close);
  EXPECT_TRUE(close.close_prevented());
  EXPECT_THAT(app.log, ElementsAre("main.hide", "other.hide", "stubborn.hide"));

  // Other event kinds prevent nothing and make no window call, so the log stays at its three
  // hides.
  for (const auto kind :
       {runtime::WindowEvent::Kind::kFocused, runtime::WindowEvent::Kind::kBlurred,
        runtime::WindowEvent::Kind::kOther}) {
    runtime::WindowEvent event(kind);
    runtime::on_window_event(*app.get_window("main"), event);
    EXPECT_FALSE(event.close_prevented());
  }
  EXPECT_EQ(app.log.size(), 3u);
}

TEST(WindowBehaviour, ShowingMainRunsAllFiveStepsInOrderWhateverFails) {
  FakeApp app;
  runtime::show_main_window(app);  // no window "main": nothing at all
  EXPECT_TRUE(app.log.empty());

  app.add_window("other");
  auto& main = app.add_window("main");
  runtime::show_main_window(app);
  EXPECT_EQ(app.log, kShowSteps);

  app.log.clear();
  // Every step but the last fails, and all five are still logged, so a failure does not cut the
  // sequence short.
  main.failing = {"always_on_top(true)", "unminimize", "show", "set_focus"};
  runtime::show_main_window(app);
  EXPECT_EQ(app.log, kShowSteps);

  // A second launch does the same, whatever it passes.
  app.log.clear();
  main.failing.clear();
  // The second instance's arguments and working folder do not change what is shown.
  runtime::on_second_instance(app, {"/opt/tesselwick_app", "--open-at-login"}, "/elsewhere");
  EXPECT_EQ(app.log, kShowSteps);
}

TEST(Tray, TheDescriptionHoldsTheFixedValues) {
  const runtime::TrayIcon tray = tray_description();
  EXPECT_EQ(tray.id, "tesselwick");
  EXPECT_EQ(tray.tooltip, "Tesselwick");
  EXPECT_TRUE(tray.icon_is_template);
  EXPECT_FALSE(tray.menu_on_left_click);
  ASSERT_EQ(tray.menu.size(), 1u);
  EXPECT_EQ(tray.menu[0].id, "quit");
  EXPECT_EQ(tray.menu[0].text, "Quit");
  EXPECT_TRUE(tray.menu[0].enabled);
  EXPECT_EQ(tray.icon.width, 44u);
  EXPECT_EQ(tray.icon.height, 44u);
  // 44 × 44 pixels × 4 bytes = 7744. In each pixel the first three bytes must be zero, and a
  // non-zero fourth byte counts the pixel as drawn.
  ASSERT_EQ(tray.icon.pixels.size(), 7744u);
  std::size_t drawn = 0;
  for (std::size_t i = 0; i < tray.icon.pixels.size(); i += 4) {
    EXPECT_EQ(tray.icon.pixels[i] | tray.icon.pixels[i + 1] | tray.icon.pixels[i + 2], 0);
    if (tray.icon.pixels[i + 3] != 0) ++drawn;
  }
  // A ring: neither empty nor a filled square.
  EXPECT_GT(drawn, 300u);
  EXPECT_LT(drawn, 1200u);
  // (22 * 44 + 22) * 4 + 3 is the fourth byte of the pixel at row 22, column 22, the middle of the
  // square.
  EXPECT_EQ(tray.icon.pixels[(22 * 44 + 22) * 4 + 3], 0);  // its middle is open

  FakeApp app;
  ASSERT_TRUE(build_tray(app).ok());
  ASSERT_EQ(app.trays.size(), 1u);
  EXPECT_EQ(app.trays[0].id, "tesselwick");
}

TEST(Tray, OnlyALeftReleaseShowsTheWindowAndOnlyQuitExits) {
  FakeApp app;
  app.add_window("main");
  struct Case {
    runtime::TrayIconEvent::Kind kind;
    runtime::MouseButton button;
    runtime::ButtonState state;
    bool shows;
  };
  using K = runtime::TrayIconEvent::Kind;
  // Only the first case shows main. A left press, the right or middle button, and a double click,
  // enter, move or leave all leave the log empty.
  const Case cases[] = {
      {K::kClick, runtime::MouseButton::kLeft, runtime::ButtonState::kReleased, true},
      {K::kClick, runtime::MouseButton::kLeft, runtime::ButtonState::kPressed, false},
      {K::kClick, runtime::MouseButton::kRight, runtime::ButtonState::kReleased, false},
      {K::kClick, runtime::MouseButton::kMiddle, runtime::ButtonState::kReleased, false},
      {K::kDoubleClick, runtime::MouseButton::kLeft, runtime::ButtonState::kReleased, false},
      {K::kEnter, runtime::MouseButton::kLeft, runtime::ButtonState::kReleased, false},
      {K::kMove, runtime::MouseButton::kLeft, runtime::ButtonState::kReleased, false},
      {K::kLeave, runtime::MouseButton::kLeft, runtime::ButtonState::kReleased, false},
  };
  for (const Case& c : cases) {
    app.log.clear();
    runtime::TrayIconEvent event;
    event.kind = c.kind;
    event.button = c.button;
    event.state = c.state;
    on_tray_icon_event(app, event);
    EXPECT_EQ(app.log, c.shows ? kShowSteps : std::vector<std::string>{});
  }

  // Ids that differ in case, have a trailing space, are empty or name another item never exit;
  // only "quit" exits, with code 0.
  for (const char* id : {"Quit", "quit ", "", "show"}) on_tray_menu_event(app, id);
  EXPECT_TRUE(app.exits.empty());
  on_tray_menu_event(app, "quit");
  EXPECT_THAT(app.exits, ElementsAre(0));
}

}  // namespace
}  // namespace tw::shell
