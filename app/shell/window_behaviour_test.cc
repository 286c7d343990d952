#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/shell/runtime/app_fake.h"
#include "app/shell/runtime/window_behaviour.h"
#include "app/shell/tray.h"

namespace tw::shell {
namespace {

using ::testing::ElementsAre;
using testing::FakeApp;

const std::vector<std::string> kShowSteps = {"main.always_on_top(true)", "main.unminimize",
                                             "main.show", "main.set_focus",
                                             "main.always_on_top(false)"};

TEST(WindowBehaviour, CloseRequestsOfAnyWindowAreRefusedAndHideIt) {
  FakeApp app;
  for (const char* label : {"main", "other"}) {
    auto& window = app.add_window(label);
    WindowEvent close(WindowEvent::Kind::kCloseRequested);
    on_window_event(window, close);
    EXPECT_TRUE(close.close_prevented());
  }
  // A failing hide still keeps the window.
  auto& stubborn = app.add_window("stubborn");
  stubborn.failing = {"hide"};
  WindowEvent close(WindowEvent::Kind::kCloseRequested);
  on_window_event(stubborn, close);
  EXPECT_TRUE(close.close_prevented());
  EXPECT_THAT(app.log, ElementsAre("main.hide", "other.hide", "stubborn.hide"));

  for (const auto kind :
       {WindowEvent::Kind::kFocused, WindowEvent::Kind::kBlurred, WindowEvent::Kind::kOther}) {
    WindowEvent event(kind);
    on_window_event(*app.get_window("main"), event);
    EXPECT_FALSE(event.close_prevented());
  }
  EXPECT_EQ(app.log.size(), 3u);
}

TEST(WindowBehaviour, ShowingMainRunsAllFiveStepsInOrderWhateverFails) {
  FakeApp app;
  show_main_window(app);  // no window "main": nothing at all
  EXPECT_TRUE(app.log.empty());

  app.add_window("other");
  auto& main = app.add_window("main");
  show_main_window(app);
  EXPECT_EQ(app.log, kShowSteps);

  app.log.clear();
  main.failing = {"always_on_top(true)", "unminimize", "show", "set_focus"};
  show_main_window(app);
  EXPECT_EQ(app.log, kShowSteps);

  // A second launch does the same, whatever it passes.
  app.log.clear();
  main.failing.clear();
  on_second_instance(app, {"/opt/tesselwick_app", "--open-at-login"}, "/elsewhere");
  EXPECT_EQ(app.log, kShowSteps);
}

TEST(Tray, TheDescriptionHoldsTheFixedValues) {
  const TrayIcon tray = tray_description();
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
  ASSERT_EQ(tray.icon.pixels.size(), 7744u);
  std::size_t drawn = 0;
  for (std::size_t i = 0; i < tray.icon.pixels.size(); i += 4) {
    EXPECT_EQ(tray.icon.pixels[i] | tray.icon.pixels[i + 1] | tray.icon.pixels[i + 2], 0);
    if (tray.icon.pixels[i + 3] != 0) ++drawn;
  }
  // A ring: neither empty nor a filled square.
  EXPECT_GT(drawn, 300u);
  EXPECT_LT(drawn, 1200u);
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
    TrayIconEvent::Kind kind;
    MouseButton button;
    ButtonState state;
    bool shows;
  };
  using K = TrayIconEvent::Kind;
  const Case cases[] = {
      {K::kClick, MouseButton::kLeft, ButtonState::kReleased, true},
      {K::kClick, MouseButton::kLeft, ButtonState::kPressed, false},
      {K::kClick, MouseButton::kRight, ButtonState::kReleased, false},
      {K::kClick, MouseButton::kMiddle, ButtonState::kReleased, false},
      {K::kDoubleClick, MouseButton::kLeft, ButtonState::kReleased, false},
      {K::kEnter, MouseButton::kLeft, ButtonState::kReleased, false},
      {K::kMove, MouseButton::kLeft, ButtonState::kReleased, false},
      {K::kLeave, MouseButton::kLeft, ButtonState::kReleased, false},
  };
  for (const Case& c : cases) {
    app.log.clear();
    TrayIconEvent event;
    event.kind = c.kind;
    event.button = c.button;
    event.state = c.state;
    on_tray_icon_event(app, event);
    EXPECT_EQ(app.log, c.shows ? kShowSteps : std::vector<std::string>{});
  }

  for (const char* id : {"Quit", "quit ", "", "show"}) on_tray_menu_event(app, id);
  EXPECT_TRUE(app.exits.empty());
  on_tray_menu_event(app, "quit");
  EXPECT_THAT(app.exits, ElementsAre(0));
}

}  // namespace
}  // namespace tw::shell
