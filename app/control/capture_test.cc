/*
 * Checks capture_screen_rect against FakeCapture's call log: the fallbacks for opening the screen
 * DC, the release order after a failure at each step, and size refusals that make no call. It also
 * checks the capture_desktop reply: the virtual-screen metrics it reads, the exact keys of the
 * reply and a PNG whose size matches the bounds. A disconnected session must fail both handlers
 * without a single call.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/control/capture_api.h"
#include "app/control/capture_fake.h"
#include "app/control/dispatch.h"
#include "app/control/handlers.h"
#include "app/control/png_check.h"
#include "app/control/session_fake.h"

namespace tw::control {
namespace {

using testing::base64_decode;
using testing::FakeCapture;
using testing::png_summary;

// Joins the log entries with single spaces. An empty log gives an empty string.
std::string joined(const std::vector<std::string>& log) {
  std::string out;
  for (const auto& s : log) out += (out.empty() ? "" : " ") + s;
  return out;
}

// The calls between opening and releasing the screen DC when nothing inside fails.
const std::string kGrab =
    "CreateCompatibleDC CreateCompatibleBitmap SelectObject(bitmap) BitBlt(CAPTUREBLT) GetDIBits "
    "SelectObject(stock) DeleteObject(bitmap) DeleteDC(memory)";

// Each case gives the calls to fail, the expected message (empty means success) and the exact full
// log.
TEST(CaptureScreenRect, AcquiresFallsBackAndReleasesInOrder) {
  // The fake leaves 6 as its error after the plain copy, so this is the message expected when both
  // copies fail.
  const std::string windows_error_6 = windows_control_error(6).message;
  const struct {
    std::set<std::string> fail;
    std::string error;  // empty: success
    std::string log;
  } cases[] = {
      {{}, "", "GetDC(0) " + kGrab + " ReleaseDC(0,screen)"},
      {{"GetDC(0)"}, "", "GetDC(0) GetDC(desktop) " + kGrab + " ReleaseDC(desktop,screen)"},
      {{"GetDC(0)", "GetDC(desktop)"},
       "",
       "GetDC(0) GetDC(desktop) CreateDC " + kGrab + " DeleteDC(created)"},
      {{"GetDC(0)", "GetDC(desktop)", "CreateDC"},
       "Could not open the interactive desktop device context",
       "GetDC(0) GetDC(desktop) CreateDC"},
      {{"CreateCompatibleDC"},
       "Could not allocate the capture memory device context",
       "GetDC(0) CreateCompatibleDC ReleaseDC(0,screen)"},
      {{"CreateCompatibleBitmap"},
       "Could not allocate the capture bitmap",
       "GetDC(0) CreateCompatibleDC CreateCompatibleBitmap DeleteDC(memory) ReleaseDC(0,screen)"},
      {{"SelectObject(bitmap)"},
       "Could not select the capture bitmap",
       "GetDC(0) CreateCompatibleDC CreateCompatibleBitmap SelectObject(bitmap) "
       "DeleteObject(bitmap) DeleteDC(memory) ReleaseDC(0,screen)"},
      {{"BitBlt(CAPTUREBLT)"},
       "",
       "GetDC(0) CreateCompatibleDC CreateCompatibleBitmap SelectObject(bitmap) "
       "BitBlt(CAPTUREBLT) BitBlt(SRCCOPY) GetDIBits SelectObject(stock) DeleteObject(bitmap) "
       "DeleteDC(memory) ReleaseDC(0,screen)"},
      {{"BitBlt(CAPTUREBLT)", "BitBlt(SRCCOPY)"},
       windows_error_6,
       "GetDC(0) CreateCompatibleDC CreateCompatibleBitmap SelectObject(bitmap) "
       "BitBlt(CAPTUREBLT) BitBlt(SRCCOPY) GetDIBits SelectObject(stock) DeleteObject(bitmap) "
       "DeleteDC(memory) ReleaseDC(0,screen)"},
      {{"GetDIBits"},
       "Windows returned no capture pixels",
       "GetDC(0) " + kGrab + " ReleaseDC(0,screen)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.log);
    FakeCapture api;
    api.fail = c.fail;
    // A 4×3 rectangle at a negative x. The origin goes straight to the copy, and only the size
    // shapes the PNG.
    auto png = capture_screen_rect(api, -3, 7, 4, 3);
    EXPECT_EQ(joined(api.log), c.log);
    if (c.error.empty()) {
      ASSERT_TRUE(png.ok()) << png.error().message;
      auto decoded = png_summary(png->data.get(), png->size);
      ASSERT_TRUE(decoded.has_value());
      EXPECT_EQ(decoded->width, 4u);
      EXPECT_EQ(decoded->height, 3u);
    } else {
      ASSERT_FALSE(png.ok());
      EXPECT_EQ(png.error().message, c.error);
      // Every failure here, including GDI failures, is expected to carry WINDOWS_CONTROL_ERROR and
      // not be retryable.
      EXPECT_EQ(engine_error(png.error()).code, ErrorCode::WINDOWS_CONTROL_ERROR);
      EXPECT_FALSE(engine_error(png.error()).retryable);
    }
  }
}

// Each case must fail with the expected message and an empty log.
TEST(CaptureScreenRect, RefusesBadSizesBeforeAnyCall) {
  const struct {
    int w, h;
    const char* message;
  } cases[] = {{0, 10, "Capture dimensions must be positive"},
               {10, 0, "Capture dimensions must be positive"},
               {-5, 10, "Capture dimensions must be positive"},
               {10, -1, "Capture dimensions must be positive"},
               {8193, 4096, "Capture dimensions exceed the safe size limit"},
               {4096, 8193, "Capture dimensions exceed the safe size limit"},
               // 33,554,433 pixels, one above the limit.
               {8283, 4051, "Capture dimensions exceed the safe size limit"},
               {INT32_MAX, INT32_MAX, "Capture dimensions exceed the safe size limit"}};
  for (const auto& c : cases) {
    FakeCapture api;
    auto png = capture_screen_rect(api, 0, 0, c.w, c.h);
    ASSERT_FALSE(png.ok());
    EXPECT_EQ(png.error().message, c.message);
    EXPECT_EQ(engine_error(png.error()).code, ErrorCode::INVALID_ARGUMENT);
    EXPECT_TRUE(api.log.empty());
  }
}

// 8192 × 4096 is exactly the limit. Scripting all three DC opens to fail shows it passes the size
// checks without allocating the 128 MiB buffer.
TEST(CaptureScreenRect, TakesExactlyTheLimit) {
  FakeCapture api;
  api.fail = {"GetDC(0)", "GetDC(desktop)", "CreateDC"};
  auto png = capture_screen_rect(api, 0, 0, 8192, 4096);
  ASSERT_FALSE(png.ok());
  EXPECT_EQ(png.error().message, "Could not open the interactive desktop device context");
}

TEST(CaptureDesktop, ReadsTheVirtualScreenAndAnswersImageAndBounds) {
  testing::FakeSession session(true);
  FakeCapture api;
  api.metrics[0] = -1920;
  api.metrics[1] = -40;
  api.metrics[2] = 5;
  api.metrics[3] = 2;
  Desktop desktop;
  desktop.session = &session;
  desktop.capture = &api;
  auto reply = capture_desktop(desktop, {});
  ASSERT_TRUE(reply.ok()) << reply.error().message;
  // The first four calls are the metric reads in x, y, width, height order.
  EXPECT_EQ(std::vector<std::string>(api.log.begin(), api.log.begin() + 4),
            (std::vector<std::string>{"metric 76", "metric 77", "metric 78", "metric 79"}));
  const Json& data = *reply;
  // The reply holds exactly image and bounds.
  EXPECT_EQ(data.size(), 2u);
  EXPECT_EQ(data["bounds"], (Json{{"x", -1920}, {"y", -40}, {"width", 5}, {"height", 2}}));
  EXPECT_EQ(data["image"].size(), 2u);
  EXPECT_EQ(data["image"]["mimeType"], "image/png");
  auto bytes = base64_decode(data["image"]["base64"].get<std::string>());
  ASSERT_TRUE(bytes.has_value());
  auto png = png_summary(bytes->data(), bytes->size());
  ASSERT_TRUE(png.has_value());
  EXPECT_EQ(png->chunks, (std::vector<std::string>{"IHDR", "IDAT", "IEND"}));
  EXPECT_EQ(png->width, 5u);
  EXPECT_EQ(png->height, 2u);
}

// window_id is set, so the window handler would otherwise have a target. Both handlers must stop
// at the session check.
TEST(CaptureHandlers, DisconnectedSessionTouchesNothing) {
  testing::FakeSession session(false);
  FakeCapture api;
  Desktop desktop;
  desktop.session = &session;
  desktop.capture = &api;
  ParsedArguments args;
  args.options["window_id"] = 5;
  for (auto* handler : {&capture_desktop, &capture_window_or_region}) {
    auto reply = handler(desktop, args);
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error().message, kSessionDisconnectedMessage);
    EXPECT_EQ(engine_error(reply.error()).code, ErrorCode::WINDOWS_CONTROL_ERROR);
  }
  EXPECT_TRUE(api.log.empty());
}

}  // namespace
}  // namespace tw::control
