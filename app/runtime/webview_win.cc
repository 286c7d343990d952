/*
 * Gives each shell window its content: a ShellWindowContent that passes window changes on to the
 * WebView2 page and reports focus and blur to the component registry, beside a Win32NativeWindow
 * through which the registry sizes, places, drags and maximises the window. The loader is loaded
 * once from the program's folder, and the COM apartment is started once by the first call to
 * create_window_content. A failure in either step, or in finding the profile folder, is recorded
 * in the WebView2Start's missing error rather than returned, so the window still gets content. On
 * detach the native window forgets its handle, so later registry calls report the window gone.
 */
#include "app/runtime/webview_win.h"

#include <objbase.h>
#include <shlobj.h>

#include <cmath>

#include "app/runtime/components.h"
#include "app/runtime/dpi_win.h"
#include "app/runtime/webview2_win.h"
#include "base/os_error.h"
#include "base/wide_text.h"

namespace tw::runtime {

namespace {

double dpi_scale(HWND window) {
  // 96 dpi is scale 1.0; 144 dpi is 1.5.
  return window_dpi(window) / 96.0;
}

// Shared with the component registry; its raw handle is cleared by forget when the window goes,
// after which every call returns gone().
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
    // The nearest monitor, so a window off every screen still gets one; a failed lookup gives an
    // empty optional, not an error.
    HMONITOR monitor = MonitorFromWindow(window_, MONITOR_DEFAULTTONEAREST);
    MONITORINFOEXW info{};
    info.cbSize = sizeof info;
    if (monitor == nullptr || !GetMonitorInfoW(monitor, &info)) {
      return std::optional<MonitorInfo>();
    }
    MonitorInfo out;
    out.name = to_utf8(info.szDevice).value_or("");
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
    // A logical size is scaled by the window's dpi, a physical one used as is: 800 logical at
    // scale 1.5 becomes 1200.
    const double scale = logical ? dpi_scale(window_) : 1.0;
    if (!std::isfinite(width) || !std::isfinite(height)) {
      return make_error("The window size must be finite and positive.");
    }
    const long w = std::lround(width * scale);
    const long h = std::lround(height * scale);
    // The rounded size must lie between 1 and a million pixels each way.
    if (w < 1 || h < 1 || w > 1'000'000 || h > 1'000'000) {
      return make_error("The window size must be finite and positive.");
    }
    if (!SetWindowPos(window_, nullptr, 0, 0, static_cast<int>(w), static_cast<int>(h),
                      SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE)) {
      return last_os_error();
    }
    return {};
  }

  // The move loop runs from the message queue, after this call has been answered.
  Status start_dragging() override {
    if (window_ == nullptr) return gone();
    POINT at{};
    GetCursorPos(&at);
    // Ending any capture lets the system take the mouse; the posted caption click starts its move
    // loop as if the title bar were pressed at the cursor.
    ReleaseCapture();
    if (!PostMessageW(window_, WM_NCLBUTTONDOWN, HTCAPTION, MAKELPARAM(at.x, at.y))) {
      return last_os_error();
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

  Status window_rect(RECT& rect) const {
    if (window_ == nullptr) return gone();
    if (!GetWindowRect(window_, &rect)) return last_os_error();
    return {};
  }

  HWND window_;
};

// The window component's side of a shell window, around its page.
class ShellWindowContent final : public WindowContent {
 public:
  ShellWindowContent(App& app, std::string label, std::unique_ptr<WindowContent> page,
                     std::shared_ptr<Win32NativeWindow> native)
      : app_(app), label_(std::move(label)), page_(std::move(page)), native_(std::move(native)) {}

  void resize(int width, int height) override { page_->resize(width, height); }

  void focus_changed(bool focused) override {
    page_->focus_changed(focused);
    component_registry(app_).emit_window_event(label_, focused ? kFocusEvent : kBlurEvent, nullptr);
  }

  void moved() override { page_->moved(); }

  void visibility_changed(bool visible) override { page_->visibility_changed(visible); }

  // The page is detached first, then the native window forgets its handle and the registry drops
  // the window by label.
  void detach() override {
    page_->detach();
    native_->forget();
    component_registry(app_).detach_window(label_);
  }

 private:
  App& app_;
  std::string label_;
  std::unique_ptr<WindowContent> page_;
  std::shared_ptr<Win32NativeWindow> native_;
};

std::wstring program_folder() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    // The buffer doubles while the path fills it to the brim, which is how truncation shows; a
    // zero length gives an empty folder, so the loader is not loaded.
    const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0) return L"";
    if (length < path.size()) {
      path.resize(length);
      break;
    }
    path.resize(path.size() * 2);
  }
  // Cut at the last separator; with none, the whole string is kept.
  return path.substr(0, path.find_last_of(L"\\/"));
}

// The loader beside the program, by its full path (never one found on the search path), kept
// loaded for the life of the process.
WebView2Start load_webview2() {
  // Loaded on the first call only; later calls get copies of the same result, including a recorded
  // failure.
  static const WebView2Start loaded = [] {
    WebView2Start start;
    const std::wstring folder = program_folder();
    HMODULE loader = folder.empty() ? nullptr
                                    : LoadLibraryExW((folder + L"\\WebView2Loader.dll").c_str(),
                                                     nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (loader == nullptr) {
      start.missing = last_os_error().with_context(
          "WebView2Loader.dll could not be loaded from beside the program");
      return start;
    }
    start.create_environment = reinterpret_cast<CreateWebView2Environment>(reinterpret_cast<void*>(
        GetProcAddress(loader, "CreateCoreWebView2EnvironmentWithOptions")));
    if (start.create_environment == nullptr) {
      start.missing =
          make_error("WebView2Loader.dll has no CreateCoreWebView2EnvironmentWithOptions");
    }
    return start;
  }();
  return loaded;
}

// The profile in the user's local application data, under the identifier: never beside the
// program, whose folder may be read-only.
Result<std::wstring> user_data_folder(const std::string& identifier) {
  PWSTR local = nullptr;
  // KF_FLAG_CREATE makes the folder if needed; the returned buffer is freed on failure too.
  const HRESULT hr = SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_CREATE, nullptr, &local);
  if (FAILED(hr)) {
    CoTaskMemFree(local);
    return os_error(HRESULT_CODE(hr))
        .with_context("The local application-data folder is not known");
  }
  std::wstring folder = local;
  CoTaskMemFree(local);
  return folder + L"\\" + to_wide(identifier) + L"\\webview";
}

}  // namespace

// WM_SHOWWINDOW comes before the window is shown or hidden, so its own flag says which.
std::optional<bool> page_visibility_after(HWND window, UINT message, WPARAM wparam) {
  // A window shown while minimised still counts as not visible.
  if (message == WM_SHOWWINDOW) return wparam != FALSE && !IsIconic(window);
  if (message == WM_SIZE &&
      (wparam == SIZE_MINIMIZED || wparam == SIZE_RESTORED || wparam == SIZE_MAXIMIZED)) {
    // Other WM_SIZE kinds give nothing.
    return wparam != SIZE_MINIMIZED && IsWindowVisible(window) != FALSE;
  }
  return std::nullopt;
}

Result<std::unique_ptr<WindowContent>> create_window_content(HWND window, App& app,
                                                             const WindowConfig& config) {
  // WebView2 runs on a single-threaded apartment: the main thread's.
  static const HRESULT apartment = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  WebView2Start start = load_webview2();
  auto folder = user_data_folder(app.context().config.identifier);
  // A COM failure outranks a missing profile folder; either way create_environment is cleared and
  // missing carries the reason to create_webview2_content.
  if (FAILED(apartment)) {
    start.create_environment = nullptr;
    start.missing = os_error(HRESULT_CODE(apartment))
                        .with_context("COM could not be started on the main thread");
  } else if (!folder) {
    start.create_environment = nullptr;
    start.missing = folder.error();
  } else {
    start.user_data_folder = std::move(*folder);
  }
  auto native = std::make_shared<Win32NativeWindow>(window);
  // The registry gets the native window before the content exists; detach removes it by label.
  component_registry(app).attach_window(config.label, native);
  return std::unique_ptr<WindowContent>(std::make_unique<ShellWindowContent>(
      app, config.label, create_webview2_content(window, app, config, std::move(start)),
      std::move(native)));
}

}  // namespace tw::runtime
