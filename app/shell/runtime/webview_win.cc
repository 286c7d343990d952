/*
 * Fills a window with horizontally centred static text saying the web view is unavailable. It also
 * registers a native-window handle with the component registry, so commands can still query, size
 * and move the window. create_window_content makes the notice, the handle and the content object,
 * and the content and the registry share that handle. The content lays out the notice on resize
 * and forwards focus changes as window events. On detach it clears the handle before removing the
 * window from the registry, after which every handle method returns the not-available error
 * instead of touching the window.
 */
#include "app/shell/runtime/webview_win.h"

#include <cmath>

#include "app/shell/runtime/components.h"
#include "base/os_error.h"
#include "base/wide_text.h"

namespace tw::shell {

namespace {

constexpr int kMargin = 24;

// Returns pixels per logical unit, with 96 DPI as 1.0, so 144 DPI gives 1.5. GetDpiForWindow is
// looked up once and used when present. Otherwise, or when it returns 0, the device context's
// horizontal DPI is used, and a 0 there falls back to 1.0.
double dpi_scale(HWND window) {
  using DpiForWindow = UINT(WINAPI*)(HWND);
  static const auto dpi_for_window = reinterpret_cast<DpiForWindow>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"user32.dll"), "GetDpiForWindow")));
  UINT dpi = dpi_for_window != nullptr ? dpi_for_window(window) : 0;
  if (dpi == 0) {
    HDC dc = GetDC(window);
    dpi = static_cast<UINT>(GetDeviceCaps(dc, LOGPIXELSX));
    ReleaseDC(window, dc);
  }
  return dpi == 0 ? 1.0 : dpi / 96.0;
}

class Win32NativeWindow final : public NativeWindow {
 public:
  explicit Win32NativeWindow(HWND window) : window_(window) {}
  void forget() { window_ = nullptr; }

  Result<PhysicalSize> outer_size() override {
    RECT rect{};
    if (auto got = window_rect(rect); !got) return got.error();
    return PhysicalSize{rect.right - rect.left, rect.bottom - rect.top};
  }

  Result<PhysicalPosition> outer_position() override {
    RECT rect{};
    if (auto got = window_rect(rect); !got) return got.error();
    return PhysicalPosition{rect.left, rect.top};
  }

  Result<double> scale_factor() override {
    if (window_ == nullptr) return gone();
    return dpi_scale(window_);
  }

  Result<std::optional<MonitorInfo>> current_monitor() override {
    if (window_ == nullptr) return gone();
    HMONITOR monitor = MonitorFromWindow(window_, MONITOR_DEFAULTTONEAREST);
    MONITORINFOEXW info{};
    info.cbSize = sizeof info;
    // A missing monitor is reported as an empty optional, not as an error.
    if (monitor == nullptr || !GetMonitorInfoW(monitor, &info)) {
      return std::optional<MonitorInfo>();
    }
    MonitorInfo out;
    out.name = base::to_utf8(info.szDevice).value_or("");
    out.scale_factor = dpi_scale(window_);
    out.position = {info.rcMonitor.left, info.rcMonitor.top};
    out.size = {info.rcMonitor.right - info.rcMonitor.left,
                info.rcMonitor.bottom - info.rcMonitor.top};
    out.work_position = {info.rcWork.left, info.rcWork.top};
    out.work_size = {info.rcWork.right - info.rcWork.left, info.rcWork.bottom - info.rcWork.top};
    return std::optional<MonitorInfo>(std::move(out));
  }

  // The outer size, as outer_size reports it.
  Status set_size(double width, double height, bool logical) override {
    if (window_ == nullptr) return gone();
    const double scale = logical ? dpi_scale(window_) : 1.0;
    // This is checked before rounding, since lround gives no meaningful result for NaN or
    // infinity.
    if (!std::isfinite(width) || !std::isfinite(height)) {
      return make_error("The window size must be finite and positive.");
    }
    const long w = std::lround(width * scale);
    const long h = std::lround(height * scale);
    // The bounds apply after scaling, so a logical 800 at scale 1.5 becomes 1200 pixels. Sizes
    // under one pixel or above a million are refused with the same message.
    if (w < 1 || h < 1 || w > 1'000'000 || h > 1'000'000) {
      return make_error("The window size must be finite and positive.");
    }
    if (!SetWindowPos(window_, nullptr, 0, 0, static_cast<int>(w), static_cast<int>(h),
                      SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE)) {
      return make_error(base::last_os_error_text());
    }
    return {};
  }

  // The move loop runs from the message queue, after this call has been answered.
  Status start_dragging() override {
    if (window_ == nullptr) return gone();
    POINT at{};
    GetCursorPos(&at);
    // Releasing capture and posting a caption click hands the drag to the system's move loop.
    ReleaseCapture();
    if (!PostMessageW(window_, WM_NCLBUTTONDOWN, HTCAPTION, MAKELPARAM(at.x, at.y))) {
      return make_error(base::last_os_error_text());
    }
    return {};
  }

  Status toggle_maximize() override {
    if (window_ == nullptr) return gone();
    ShowWindow(window_, IsZoomed(window_) ? SW_RESTORE : SW_MAXIMIZE);
    return {};
  }

 private:
  static Error gone() { return make_error("The window is not available."); }

  // Shared by outer_size and outer_position, so both fail the same way once the window is
  // forgotten.
  Status window_rect(RECT& rect) const {
    if (window_ == nullptr) return gone();
    if (!GetWindowRect(window_, &rect)) return make_error(base::last_os_error_text());
    return {};
  }

  HWND window_;
};

class UnavailableWebView final : public WindowContent {
 public:
  UnavailableWebView(App& app, std::string label, HWND notice,
                     std::shared_ptr<Win32NativeWindow> native)
      : app_(app), label_(std::move(label)), notice_(notice), native_(std::move(native)) {}

  // The notice keeps a 24-pixel margin on each side; widths or heights under 48 clamp to zero
  // rather than going negative.
  void resize(int width, int height) override {
    MoveWindow(notice_, kMargin, kMargin, std::max(0, width - 2 * kMargin),
               std::max(0, height - 2 * kMargin), TRUE);
  }

  void focus_changed(bool focused) override {
    component_registry(app_).emit_window_event(label_, focused ? kFocusEvent : kBlurEvent, nullptr);
  }

  void detach() override {
    native_->forget();
    component_registry(app_).detach_window(label_);
  }

 private:
  App& app_;
  std::string label_;
  HWND notice_;
  std::shared_ptr<Win32NativeWindow> native_;
};

}  // namespace

Result<std::unique_ptr<WindowContent>> create_window_content(HWND window, App& app,
                                                             const WindowConfig& config) {
  const std::wstring text = base::to_wide(kWebViewUnavailableText);
  HWND notice = CreateWindowExW(0, L"STATIC", text.c_str(), WS_CHILD | WS_VISIBLE | SS_CENTER, 0, 0,
                                0, 0, window, nullptr, GetModuleHandleW(nullptr), nullptr);
  if (notice == nullptr) {
    return make_error("Could not create the window's content: " + base::last_os_error_text());
  }
  SendMessageW(notice, WM_SETFONT, reinterpret_cast<WPARAM>(GetStockObject(DEFAULT_GUI_FONT)),
               FALSE);
  auto native = std::make_shared<Win32NativeWindow>(window);
  // The handle is registered under the window's label before the content exists, so window queries
  // work from the start.
  component_registry(app).attach_window(config.label, native);
  return std::unique_ptr<WindowContent>(
      std::make_unique<UnavailableWebView>(app, config.label, notice, std::move(native)));
}

}  // namespace tw::shell
