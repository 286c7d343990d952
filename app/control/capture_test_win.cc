// The GDI capture of the real (wine) desktop.
#include <windows.h>

#include <gtest/gtest.h>

#include "app/control/capture_api.h"
#include "app/control/handlers.h"
#include "app/control/png_check.h"
#include "app/control/session_fake.h"

namespace tw::control {
namespace {

// Compares the reply's bounds with the system's own virtual-screen metrics, and the PNG's size
// with those bounds.
TEST(CaptureGdi, DesktopIsTheVirtualScreen) {
  testing::FakeSession session(true);
  Desktop desktop;
  desktop.session = &session;
  desktop.capture = platform_capture();
  auto reply = capture_desktop(desktop, {});
  ASSERT_TRUE(reply.ok()) << reply.error().message;
  const Json& bounds = (*reply)["bounds"];
  EXPECT_EQ(bounds["x"], GetSystemMetrics(SM_XVIRTUALSCREEN));
  EXPECT_EQ(bounds["y"], GetSystemMetrics(SM_YVIRTUALSCREEN));
  EXPECT_EQ(bounds["width"], GetSystemMetrics(SM_CXVIRTUALSCREEN));
  EXPECT_EQ(bounds["height"], GetSystemMetrics(SM_CYVIRTUALSCREEN));
  auto bytes = testing::base64_decode((*reply)["image"]["base64"].get<std::string>());
  ASSERT_TRUE(bytes.has_value());
  auto png = testing::png_summary(bytes->data(), bytes->size());
  ASSERT_TRUE(png.has_value());
  EXPECT_EQ(png->chunks, (std::vector<std::string>{"IHDR", "IDAT", "IEND"}));
  EXPECT_EQ(png->width, bounds["width"].get<std::uint32_t>());
  EXPECT_EQ(png->height, bounds["height"].get<std::uint32_t>());
}

// A rectangle that starts above and left of the origin must still succeed at the requested 80×60
// size.
TEST(CaptureGdi, ARegionOffTheScreenIsStillCaptured) {
  auto png = capture_screen_rect(*platform_capture(), -40, -30, 80, 60);
  ASSERT_TRUE(png.ok()) << png.error().message;
  auto summary = testing::png_summary(png->data.get(), png->size);
  ASSERT_TRUE(summary.has_value());
  EXPECT_EQ(summary->width, 80u);
  EXPECT_EQ(summary->height, 60u);
}

}  // namespace
}  // namespace tw::control
