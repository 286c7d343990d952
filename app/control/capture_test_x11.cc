// Capture of a real X server: what a test window drew comes back pixel for pixel.
#include <gtest/gtest.h>

#include <string>

#include "app/control/capture_api.h"
#include "app/control/dispatch.h"
#include "app/control/png_decode_check.h"
#include "app/control/window_list_api.h"
#include "tests/support/x_display.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace tw::control {
namespace {

using testing::base64_decode;
using testing::decode_png;
using testing::DecodedPng;

// Written as 0xRRGGBB, the split that rgb() makes.
constexpr unsigned long kRootColour = 0x204060;
constexpr unsigned long kBoxColour = 0xC03010;
constexpr int kBoxX = 300, kBoxY = 200, kBoxW = 120, kBoxH = 80;

struct Rgb {
  std::uint8_t r, g, b;
};
// For example, 0xC03010 gives r 0xC0, g 0x30, b 0x10.
Rgb rgb(unsigned long c) {
  return {static_cast<std::uint8_t>(c >> 16), static_cast<std::uint8_t>(c >> 8),
          static_cast<std::uint8_t>(c)};
}

class CaptureX11 : public ::testing::Test {
 protected:
  // The suite shares one X server. It paints the root and maps a borderless box, then polls until
  // a 1×1 capture at the box's top-left reads the box's red byte, so no test runs before the box
  // is visible.
  static void SetUpTestSuite() {
    x_ = new tw::testing::XDisplay();
    display_ = XOpenDisplay(x_->name().c_str());
    const Window root = DefaultRootWindow(display_);
    XSetWindowBackground(display_, root, kRootColour);
    XClearWindow(display_, root);
    // Override-redirect: the window manager neither moves nor frames it.
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.background_pixel = kBoxColour;
    box_ = XCreateWindow(display_, root, kBoxX, kBoxY, kBoxW, kBoxH, 0, CopyFromParent, InputOutput,
                         CopyFromParent, CWOverrideRedirect | CWBackPixel, &attributes);
    XMapRaised(display_, box_);
    XSync(display_, False);
    ASSERT_TRUE(tw::testing::wait_until([] {
      auto png = grab(kBoxX, kBoxY, 1, 1);
      return png && png->pixel(0, 0)[0] == rgb(kBoxColour).r;
    }));
  }
  static void TearDownTestSuite() {
    XCloseDisplay(display_);
    delete x_;
  }

  // Empty if either the capture or the PNG decode fails.
  static std::optional<DecodedPng> grab(int x, int y, int w, int h) {
    auto png = capture_screen_rect(*platform_capture(), x, y, w, h);
    if (!png) return std::nullopt;
    return decode_png(png->data.get(), png->size);
  }

  static std::optional<DecodedPng> image_of(const Json& data) {
    auto bytes = base64_decode(data["image"]["base64"].get<std::string>());
    if (!bytes) return std::nullopt;
    return decode_png(bytes->data(), bytes->size());
  }

  // Goes through the full dispatch path with the platform desktop, as a client's request would.
  static Json request(std::string command, std::vector<std::string> arguments) {
    return dispatch_control_request(
        protocol::control_request("t-1", std::move(command), std::move(arguments)),
        platform_desktop());
  }

  // What the screen shows at (x, y): the box, the root background, or nothing off-screen.
  static Rgb expected_at(long x, long y) {
    // This helper expects a 1920×1080 screen at the origin. Anything outside it reads as zero.
    if (x < 0 || y < 0 || x >= 1920 || y >= 1080) return {0, 0, 0};
    if (x >= kBoxX && x < kBoxX + kBoxW && y >= kBoxY && y < kBoxY + kBoxH) return rgb(kBoxColour);
    return rgb(kRootColour);
  }

  static inline tw::testing::XDisplay* x_ = nullptr;
  static inline Display* display_ = nullptr;
  static inline Window box_ = None;
};

TEST_F(CaptureX11, ScreenIsThePictureOfTheWholeDesktop) {
  const Json reply = request("screen", {});
  ASSERT_TRUE(reply["success"].get<bool>()) << reply.dump();
  const Json& data = reply["data"];
  EXPECT_EQ(data["bounds"], (Json{{"x", 0}, {"y", 0}, {"width", 1920}, {"height", 1080}}));
  auto png = image_of(data);
  ASSERT_TRUE(png.has_value());
  EXPECT_EQ(png->chunks, (std::vector<std::string>{"IHDR", "IDAT", "IEND"}));
  ASSERT_EQ(png->width, 1920u);
  ASSERT_EQ(png->height, 1080u);
  // Checks both box corners, the pixels just left of and just below the box, the screen's last
  // pixel and a pixel of the root.
  for (auto [x, y] : {std::pair{kBoxX, kBoxY}, std::pair{kBoxX + kBoxW - 1, kBoxY + kBoxH - 1},
                      std::pair{kBoxX - 1, kBoxY}, std::pair{kBoxX, kBoxY + kBoxH},
                      std::pair{1919, 1079}, std::pair{1000, 900}}) {
    SCOPED_TRACE(::testing::Message() << x << "," << y);
    const std::uint8_t* p = png->pixel(x, y);
    const Rgb want = expected_at(x, y);
    EXPECT_EQ(p[0], want.r);
    EXPECT_EQ(p[1], want.g);
    EXPECT_EQ(p[2], want.b);
    // Every captured pixel is expected to be fully opaque.
    EXPECT_EQ(p[3], 255);
  }
}

// Each rectangle lies partly or wholly off the screen. Mismatched pixels are counted, so a failure
// reports one number instead of one line per pixel.
TEST_F(CaptureX11, PartsOutsideTheScreenAreZero) {
  const struct {
    int x, y, w, h;
  } cases[] = {{-10, -20, 30, 40},
               {1900, 1070, 40, 20},
               {5000, 5000, 8, 8},
               {-100, 190, 600, 100},
               {-40, -30, 2000, 1140}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.x << "," << c.y << " " << c.w << "x" << c.h);
    auto png = grab(c.x, c.y, c.w, c.h);
    ASSERT_TRUE(png.has_value());
    ASSERT_EQ(png->width, static_cast<std::uint32_t>(c.w));
    ASSERT_EQ(png->height, static_cast<std::uint32_t>(c.h));
    int wrong = 0;
    for (int y = 0; y < c.h; ++y) {
      for (int x = 0; x < c.w; ++x) {
        const std::uint8_t* p = png->pixel(x, y);
        // The coordinate sum is taken in long.
        const Rgb want = expected_at(long{c.x} + x, long{c.y} + y);
        wrong += p[0] != want.r || p[1] != want.g || p[2] != want.b || p[3] != 255;
      }
    }
    EXPECT_EQ(wrong, 0);
  }
}

// The largest allowed capture reaches far past the screen: the box still shows at its place, and
// (5000, 3000) reads zero. reset frees the decoded image before the next capture. 8193 × 4096 is
// refused by the size check.
TEST_F(CaptureX11, TheLargestCaptureIsTakenAndOneMoreRowIsNot) {
  auto png = grab(0, 0, 8192, 4096);
  ASSERT_TRUE(png.has_value());
  EXPECT_EQ(png->width, 8192u);
  EXPECT_EQ(png->height, 4096u);
  EXPECT_EQ(png->pixel(kBoxX + 5, kBoxY + 5)[0], rgb(kBoxColour).r);
  EXPECT_EQ(png->pixel(5000, 3000)[0], 0);
  png.reset();
  auto refused = capture_screen_rect(*platform_capture(), 0, 0, 8193, 4096);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "Capture dimensions exceed the safe size limit");
}

TEST_F(CaptureX11, SeeCapturesOneWindowAndRefusesItMinimized) {
  const pid_t pid = x_->spawn({"xterm", "-T", "capture-target", "-geometry", "40x8+40+500"});
  WindowRecord xterm;
  // Polls the window list until a non-minimized window with the requested title appears.
  ASSERT_TRUE(tw::testing::wait_until([&] {
    auto windows = enumerate_windows(*platform_windows());
    if (!windows) return false;
    for (const auto& w : *windows) {
      if (w.title == "capture-target" && !w.minimized) xterm = w;
    }
    return xterm.handle != 0;
  }));
  const std::string id = std::to_string(xterm.handle);

  const Json reply = request("see", {"--window-id", id});
  ASSERT_TRUE(reply["success"].get<bool>()) << reply.dump();
  const Json& data = reply["data"];
  std::vector<std::string> keys;
  for (const auto& [key, value] : data.items()) keys.push_back(key);
  // The reply has exactly these five keys, in this order.
  EXPECT_EQ(keys, (std::vector<std::string>{"bounds", "captureMode", "image", "pid", "windowId"}));
  EXPECT_EQ(data["captureMode"], "visible-screen-region");
  EXPECT_EQ(data["pid"], pid);
  EXPECT_EQ(data["windowId"], static_cast<std::int64_t>(xterm.handle));
  const WindowRect& r = xterm.rect;
  EXPECT_EQ(
      data["bounds"],
      (Json{
          {"x", r.left}, {"y", r.top}, {"width", r.right - r.left}, {"height", r.bottom - r.top}}));
  auto png = image_of(data);
  ASSERT_TRUE(png.has_value());
  EXPECT_EQ(png->width, static_cast<std::uint32_t>(r.right - r.left));
  EXPECT_EQ(png->height, static_cast<std::uint32_t>(r.bottom - r.top));
  // `capture --window` takes the same road.
  EXPECT_TRUE(request("capture", {"--window", id})["data"].contains("captureMode"));

  // Iconifies the xterm, then polls until see answers with the minimized error.
  XIconifyWindow(display_, static_cast<Window>(xterm.handle), DefaultScreen(display_));
  XSync(display_, False);
  ASSERT_TRUE(tw::testing::wait_until([&] {
    // Until the window manager has iconified it, the capture still succeeds (no error).
    const Json refused = request("see", {"--window-id", id});
    return refused["error"].is_object() &&
           refused["error"].value("message", "") ==
               "The requested window is minimized and has no truthful visible pixels";
  }));
  // The minimized refusal carries the control error code.
  EXPECT_EQ(request("see", {"--window-id", id})["error"]["code"], "WINDOWS_CONTROL_ERROR");
}

}  // namespace
}  // namespace tw::control
