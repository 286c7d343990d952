// The web-view application shell on Win32: top-level windows (their page in webview_win.cc),
// the tray (tray_win.cc), the single-instance guard, the message loop, exit and restart.

#include <windows.h>

#include <shellapi.h>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <mutex>
#include <optional>

#include "app/platform/process.h"
#include "app/runtime/app_builder.h"
#include "app/runtime/dpi_win.h"
#include "app/runtime/restart_win.h"
#include "app/runtime/tray_win.h"
#include "app/runtime/webview_shell.h"
#include "app/runtime/webview_shell_app.h"
#include "app/runtime/webview_win.h"
#include "base/os_error.h"
#include "base/wide_text.h"

namespace tw::runtime {

namespace {

// Private message numbers for the task window: kRunTasks drains the queued main-thread tasks, and
// kReady calls ready() once the message loop is turning.
constexpr UINT kRunTasks = WM_APP + 10;
constexpr UINT kReady = WM_APP + 11;
constexpr wchar_t kWindowClass[] = L"TesselwickWindow";

// The outer size of `window` whose client area is `width` by `height` logical pixels at `dpi`:
// the frame is measured at that scale too.
SIZE frame_for_client(HWND window, double width, double height, UINT dpi) {
  using AdjustForDpi = BOOL(WINAPI*)(LPRECT, DWORD, BOOL, DWORD, UINT);
  // Looked up at run time instead of linked, so the program still loads where user32 lacks it;
  // when it is null or fails, the frame is measured at the system's own scale instead.
  static const auto adjust_for_dpi = reinterpret_cast<AdjustForDpi>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"user32.dll"), "AdjustWindowRectExForDpi")));
  const double scale = dpi / 96.0;
  // Example: 800 by 600 logical pixels at 144 dpi is scale 1.5, so a 1200 by 900 client rectangle,
  // which the adjust call then grows by the frame; the casts drop any fraction.
  RECT frame{0, 0, static_cast<LONG>(width * scale), static_cast<LONG>(height * scale)};
  const auto style = static_cast<DWORD>(GetWindowLongPtrW(window, GWL_STYLE));
  const auto ex_style = static_cast<DWORD>(GetWindowLongPtrW(window, GWL_EXSTYLE));
  if (adjust_for_dpi == nullptr || !adjust_for_dpi(&frame, style, FALSE, ex_style, dpi)) {
    AdjustWindowRectEx(&frame, style, FALSE, ex_style);
  }
  // Only the extent is returned: the adjusted left and top are the frame's negative offsets.
  return {frame.right - frame.left, frame.bottom - frame.top};
}

// The process's arguments in UTF-8; main's are in the ANSI code page, which loses characters.
std::vector<std::string> utf8_arguments(std::vector<std::string> fallback) {
  int count = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide == nullptr) return fallback;
  std::vector<std::string> arguments;
  for (int i = 0; i < count; ++i) {
    auto text = to_utf8(wide[i]);
    // One argument that fails to convert discards them all, so the list never mixes the two
    // encodings; the argv block is freed on both exits.
    if (!text) {
      LocalFree(wide);
      return fallback;
    }
    arguments.push_back(std::move(*text));
  }
  LocalFree(wide);
  // The program is named by its full path, as on the other platform.
  if (auto path = current_executable_path(); path && !arguments.empty()) arguments[0] = *path;
  return arguments;
}

class Win32ShellApp;

// A shell window, owned by the app's window list; window_ is set in WM_NCCREATE and cleared in
// WM_NCDESTROY, and while it is null every operation returns gone() rather than touch a stale
// handle. content_ lives only while the HWND does.
class Win32ShellWindow final : public Window {
 public:
  Win32ShellWindow(Win32ShellApp& app, WindowConfig config)
      : app_(app), config_(std::move(config)) {}
  const std::string& label() const override { return config_.label; }
  const WindowConfig& config() const { return config_; }
  HWND hwnd() const { return window_; }

  Status hide() override {
    if (window_ == nullptr) return gone();
    ShowWindow(window_, SW_HIDE);
    return {};
  }
  Status show() override {
    if (window_ == nullptr) return gone();
    // A minimised window is restored, since SW_SHOW alone leaves it iconic.
    ShowWindow(window_, IsIconic(window_) ? SW_RESTORE : SW_SHOW);
    return {};
  }
  Status unminimize() override {
    if (window_ == nullptr) return gone();
    if (IsIconic(window_)) ShowWindow(window_, SW_RESTORE);
    return {};
  }
  // Windows refuses the foreground to a process that did not get the last input; the
  // always-on-top step before this (show_main_window) keeps the window in view regardless.
  Status set_focus() override {
    if (window_ == nullptr) return gone();
    SetForegroundWindow(window_);
    SetActiveWindow(window_);
    SetFocus(window_);
    return {};
  }
  Status set_always_on_top(bool on_top) override {
    if (window_ == nullptr) return gone();
    if (!SetWindowPos(window_, on_top ? HWND_TOPMOST : HWND_NOTOPMOST, 0, 0, 0, 0,
                      SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE)) {
      return last_os_error();
    }
    return {};
  }

  Status create();
  LRESULT handle(UINT message, WPARAM wparam, LPARAM lparam);
  void apply_minimum_size(MINMAXINFO& info) const;
  // DestroyWindow delivers WM_NCDESTROY before it returns, and that handler has the app delete
  // this object, so the caller must not use it afterwards.
  void destroy() {
    if (window_ != nullptr) DestroyWindow(window_);
  }

  static LRESULT CALLBACK procedure(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    // WM_NCCREATE carries CreateWindowExW's last argument, the object create() passes; storing it
    // in the user data lets every later message find the object.
    if (message == WM_NCCREATE) {
      auto* self =
          static_cast<Win32ShellWindow*>(reinterpret_cast<CREATESTRUCTW*>(lparam)->lpCreateParams);
      self->window_ = hwnd;
      SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
    }
    auto* self = reinterpret_cast<Win32ShellWindow*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    // The user data is zero before WM_NCCREATE and after WM_NCDESTROY clears it, so those messages
    // get default handling.
    if (self == nullptr) return DefWindowProcW(hwnd, message, wparam, lparam);
    return self->handle(message, wparam, lparam);
  }

 private:
  static Error gone() { return make_error("The window is not available."); }

  Win32ShellApp& app_;
  WindowConfig config_;
  HWND window_ = nullptr;
  std::unique_ptr<WindowContent> content_;
};

// The shell app on Win32, driven by one message loop on the main thread. A hidden task window
// receives the private messages plus close and end-session requests. The quit callback given to
// the base posts WM_QUIT, which ends run's loop.
class Win32ShellApp final : public ShellApp<Win32ShellApp, Win32ShellWindow, NotifyTray> {
 public:
  Win32ShellApp(AppContext context, std::vector<std::string> arguments, SetupHook setup,
                InvokeHandler invoke, WindowEventHandler window_handler)
      : ShellApp(std::move(context), std::move(arguments), std::move(setup), std::move(invoke),
                 std::move(window_handler), [] { PostQuitMessage(0); }) {}

  // The task window goes last, after the base's cleanup and the icon.
  ~Win32ShellApp() override {
    cleanup();
    if (task_window_ != nullptr) DestroyWindow(task_window_);
  }

  // Callable from any thread: the task is queued under the mutex and a message is posted, so it
  // runs on the main thread in run_tasks. One drain empties the whole queue, so a later message
  // may find it empty.
  void run_on_main_thread(std::function<void(App&)> task) override {
    {
      std::lock_guard lock(tasks_mutex_);
      tasks_.push_back(std::move(task));
    }
    PostMessageW(task_window_, kRunTasks, 0, 0);
  }

  // Must run before run() and before plug-ins start (see build); it makes the task window and
  // registers the class every Win32ShellWindow uses. An already registered class is accepted, so a
  // second app in the process reuses it.
  Status start_toolkit() {
    HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSEXW tasks{};
    tasks.cbSize = sizeof tasks;
    tasks.lpfnWndProc = task_procedure;
    tasks.hInstance = instance;
    tasks.lpszClassName = kShellTaskWindowClass;
    if (!RegisterClassExW(&tasks) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
      return last_os_error().with_context("Could not register the shell's window class");
    }
    // A hidden top-level window, not a message-only one: only top-level windows hear that the
    // session ends.
    task_window_ = CreateWindowExW(WS_EX_TOOLWINDOW, kShellTaskWindowClass, L"", WS_POPUP, 0, 0, 0,
                                   0, nullptr, nullptr, instance, nullptr);
    if (task_window_ == nullptr)
      return last_os_error().with_context("Could not create the shell's message window");
    // Set after creation, so messages sent during CreateWindowExW find no object and go to
    // DefWindowProcW.
    SetWindowLongPtrW(task_window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));

    // The class's big and small icons share this handle, which cleanup destroys.
    icon_ = icon_from_image(context_.default_window_icon);
    WNDCLASSEXW windows{};
    windows.cbSize = sizeof windows;
    windows.style = CS_HREDRAW | CS_VREDRAW;
    windows.lpfnWndProc = Win32ShellWindow::procedure;
    windows.hInstance = instance;
    windows.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // IDC_ARROW
    // A system colour index plus one is how a window class names a system brush.
    windows.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
    windows.hIcon = icon_;
    windows.hIconSm = icon_;
    windows.lpszClassName = kWindowClass;
    if (!RegisterClassExW(&windows) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
      return last_os_error().with_context("Could not register the window class");
    }
    return {};
  }

  int run(RunEventHandler handler) override {
    lifecycle_.start(std::move(handler));
    // Posted messages come in order, so tasks queued before run (say by a plug-in) run before
    // ready().
    PostMessageW(task_window_, kReady, 0, 0);
    MSG message;
    BOOL got;
    while ((got = GetMessageW(&message, nullptr, 0, 0)) != 0) {
      // GetMessageW returns 0 for WM_QUIT and -1 on failure; either ends the loop.
      if (got == -1) break;
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
    // After an ended session the exit already ran in end_session, so finish_run is skipped and
    // that code is returned.
    if (session_exit_code_) return *session_exit_code_;
    return finish_run();
  }

 private:
  friend class ShellApp<Win32ShellApp, Win32ShellWindow, NotifyTray>;

  static LRESULT CALLBACK task_procedure(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    auto* self = reinterpret_cast<Win32ShellApp*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (self != nullptr && message == kRunTasks) {
      self->run_tasks();
      return 0;
    }
    if (self != nullptr && message == kReady) {
      self->ready();
      return 0;
    }
    // Asked to close by another program (the package, before it replaces the program's files):
    // quit as the tray's Quit does.
    if (self != nullptr && message == WM_CLOSE) {
      self->exit(0);
      return 0;
    }
    if (self != nullptr && message == WM_ENDSESSION) {
      // A false wparam means the session is not ending after all, and nothing happens.
      if (wparam) self->end_session();
      return 0;
    }
    return DefWindowProcW(hwnd, message, wparam, lparam);
  }

  // The system may end the process as soon as WM_ENDSESSION returns: the exit runs to its end
  // here, and the message loop only winds down afterwards.
  void end_session() {
    // Only the first WM_ENDSESSION runs the exit.
    if (session_exit_code_) return;
    lifecycle_.request_exit(*this, 0);
    // The exit's code is kept for run to return once the loop stops.
    session_exit_code_ = lifecycle_.exited(*this);
    cleanup();
  }

  // The queue is swapped out under the lock and run outside it, so a task can queue more work
  // without deadlock; that work waits for the next kRunTasks message.
  void run_tasks() {
    std::deque<std::function<void(App&)>> batch;
    {
      std::lock_guard lock(tasks_mutex_);
      batch.swap(tasks_);
    }
    for (auto& task : batch) task(*this);
  }

  Status create_window(const WindowConfig& config) {
    auto window = std::make_unique<Win32ShellWindow>(*this, config);
    Win32ShellWindow* handle = window.get();
    // The list owns the window before create(), while its messages run.
    windows_.push_back(std::move(window));
    if (auto created = handle->create(); !created) {
      forget_window(handle);
      return created.error();
    }
    return {};
  }

  // Destroys from the back: each destroy ends in WM_NCDESTROY, which removes the entry through
  // forget_window, so the loop advances. Entries whose HWND is already gone are popped directly,
  // or the loop would spin on them.
  void destroy_windows() {
    while (!windows_.empty()) {
      Win32ShellWindow* window = windows_.back().get();
      if (window->hwnd() == nullptr) {
        windows_.pop_back();
        continue;
      }
      window->destroy();  // WM_NCDESTROY forgets it
    }
  }

  // Called from both the destructor and end_session; icon_ is reset so a second call does not
  // destroy the icon twice.
  void cleanup() {
    ShellApp::cleanup();
    if (icon_ != nullptr) {
      DestroyIcon(icon_);
      icon_ = nullptr;
    }
  }

  // The guard is already given up (cleanup), so the new process takes it afresh.
  void restart_program() {
    // Flushed so output buffered so far is written before the new process starts.
    std::fflush(stdout);
    std::fflush(stderr);
    // Without executable_, argument 0 is used, which utf8_arguments set to the full path when it
    // could; at throws on an empty list.
    const std::string program = executable_.empty() ? arguments_.at(0) : executable_;
    // Everything after the program name is passed on; an empty list gives an empty rest.
    std::vector<std::string> rest(arguments_.begin() + (arguments_.empty() ? 0 : 1),
                                  arguments_.end());
    // The new process starts in the program's own folder; the path is built from wide text, as the
    // narrow one would be read in the ANSI code page.
    const std::filesystem::path folder = std::filesystem::path(to_wide(program)).parent_path();
    if (auto started = start_program_again(program, rest, folder); !started) {
      std::fprintf(stderr, "Tesselwick could not restart: %s\n", started.error().message.c_str());
    }
  }

  HWND task_window_ = nullptr;
  HICON icon_ = nullptr;
  std::mutex tasks_mutex_;
  std::deque<std::function<void(App&)>> tasks_;
  // Set only by end_session; once set, run returns it instead of finishing the run.
  std::optional<int> session_exit_code_;
};

Status Win32ShellWindow::create() {
  // Without decorations the window is a bare popup and the resize, maximise and minimise flags
  // have no effect; a window that cannot be resized also loses its maximise box.
  DWORD style = config_.decorations ? WS_OVERLAPPEDWINDOW : WS_POPUP;
  if (config_.decorations) {
    if (!config_.resizable) style &= ~static_cast<DWORD>(WS_THICKFRAME);
    if (!config_.maximizable || !config_.resizable) style &= ~static_cast<DWORD>(WS_MAXIMIZEBOX);
    if (!config_.minimizable) style &= ~static_cast<DWORD>(WS_MINIMIZEBOX);
  }
  DWORD ex_style = 0;
  if (config_.always_on_top) ex_style |= WS_EX_TOPMOST;
  // A tool window gets no taskbar button.
  if (config_.skip_taskbar) ex_style |= WS_EX_TOOLWINDOW;

  // Created at its place on the primary monitor, then sized for that monitor's scale: the
  // configured size is the client area's, in logical pixels.
  RECT work{};
  SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
  // A centred window is created at the work area's corner and moved to the centre once its size is
  // known; others let the system choose the place.
  const int at_x = config_.center ? static_cast<int>(work.left) : CW_USEDEFAULT;
  const int at_y = config_.center ? static_cast<int>(work.top) : CW_USEDEFAULT;
  const std::wstring title = to_wide(config_.title);
  // Passing this lets procedure set window_ in WM_NCCREATE, so it is set once CreateWindowExW
  // returns.
  if (CreateWindowExW(ex_style, kWindowClass, title.c_str(), style, at_x, at_y, CW_USEDEFAULT,
                      CW_USEDEFAULT, nullptr, nullptr, GetModuleHandleW(nullptr),
                      this) == nullptr) {
    return last_os_error().with_context("Could not create window " + config_.label);
  }
  // The window's own dpi is only known once it exists on a monitor.
  const SIZE size = frame_for_client(window_, config_.width, config_.height, window_dpi(window_));
  UINT place = SWP_NOZORDER | SWP_NOACTIVATE | SWP_NOMOVE;
  int x = 0;
  int y = 0;
  if (config_.center) {
    place &= ~static_cast<UINT>(SWP_NOMOVE);
    // Example: a work area 1920 wide from 0 and a frame 1216 wide give x = 352; a frame wider than
    // the work area is pinned to its left edge by max.
    x = work.left + std::max(0, static_cast<int>(work.right - work.left - size.cx) / 2);
    y = work.top + std::max(0, static_cast<int>(work.bottom - work.top - size.cy) / 2);
  }
  // Without center, SWP_NOMOVE keeps the position and x and y are ignored.
  SetWindowPos(window_, nullptr, x, y, size.cx, size.cy, place);
  if (!config_.closable) {
    // Only the system menu's Close is greyed; the close button follows that item.
    EnableMenuItem(GetSystemMenu(window_, FALSE), SC_CLOSE, MF_BYCOMMAND | MF_GRAYED);
  }
  auto content = create_window_content(window_, app_, config_);
  if (!content) {
    DestroyWindow(window_);
    return content.error();
  }
  content_ = std::move(*content);
  RECT client{};
  GetClientRect(window_, &client);
  // The page is sized to the client area here, as the WM_SIZE messages from creation came before
  // content_ existed.
  content_->resize(client.right, client.bottom);
  if (config_.visible) {
    int show = config_.focus ? SW_SHOW : SW_SHOWNOACTIVATE;
    // Fullscreen is shown as maximised here.
    if (config_.maximized || config_.fullscreen) show = SW_SHOWMAXIMIZED;
    ShowWindow(window_, show);
    UpdateWindow(window_);
  }
  return {};
}

LRESULT Win32ShellWindow::handle(UINT message, WPARAM wparam, LPARAM lparam) {
  // Visibility is checked for every message before the switch, so WM_SIZE still reaches its case
  // below.
  if (content_) {
    if (const auto visible = page_visibility_after(window_, message, wparam)) {
      content_->visibility_changed(*visible);
    }
  }
  switch (message) {
    case WM_CLOSE: {
      WindowEvent event(WindowEvent::Kind::kCloseRequested);
      app_.window_handler()(*this, event);
      // A close handler can keep the window by preventing the close; returning 0 stops
      // DefWindowProcW from destroying it anyway.
      if (!event.close_prevented()) DestroyWindow(window_);
      return 0;
    }
    case WM_SIZE:
      if (content_) content_->resize(LOWORD(lparam), HIWORD(lparam));
      return 0;
    case WM_MOVE:
      if (content_) content_->moved();
      return 0;
    case WM_ACTIVATE: {
      const bool focused = LOWORD(wparam) != WA_INACTIVE;
      WindowEvent event(focused ? WindowEvent::Kind::kFocused : WindowEvent::Kind::kBlurred);
      app_.window_handler()(*this, event);
      if (content_) content_->focus_changed(focused);
      // Falls through to DefWindowProcW so the default activation still sets the keyboard focus.
      break;
    }
    case WM_GETMINMAXINFO:
      apply_minimum_size(*reinterpret_cast<MINMAXINFO*>(lparam));
      return 0;
    case WM_DPICHANGED: {
      // Moved to a monitor of another scale: the system's rectangle keeps the logical size.
      const RECT& suggested = *reinterpret_cast<const RECT*>(lparam);
      // The suggested rectangle is used as is, so the client keeps its logical size on the new
      // monitor.
      SetWindowPos(window_, nullptr, suggested.left, suggested.top,
                   suggested.right - suggested.left, suggested.bottom - suggested.top,
                   SWP_NOZORDER | SWP_NOACTIVATE);
      return 0;
    }
    // The last message the window gets: the content is detached first, the user data cleared so
    // stray messages find no object, and the app deletes this; the return keeps DefWindowProcW
    // from using the cleared window_.
    case WM_NCDESTROY: {
      if (content_) content_->detach();
      content_.reset();
      SetWindowLongPtrW(window_, GWLP_USERDATA, 0);
      window_ = nullptr;
      app_.forget_window(this);  // deletes this
      return 0;
    }
    default:
      break;
  }
  return DefWindowProcW(window_, message, wparam, lparam);
}

// The configured minimum is the client area's, in logical pixels, like the size; dragging the
// frame and outside resizes stop there.
void Win32ShellWindow::apply_minimum_size(MINMAXINFO& info) const {
  // Nothing to do when neither minimum is set or the handle is gone; an unset dimension is
  // measured as 0 and left alone.
  if ((!config_.min_width && !config_.min_height) || window_ == nullptr) return;
  const SIZE frame = frame_for_client(window_, config_.min_width.value_or(0),
                                      config_.min_height.value_or(0), window_dpi(window_));
  if (config_.min_width) {
    // Only raises the system's minimum, never lowers it.
    info.ptMinTrackSize.x = std::max(info.ptMinTrackSize.x, frame.cx);
  }
  if (config_.min_height) {
    info.ptMinTrackSize.y = std::max(info.ptMinTrackSize.y, frame.cy);
  }
}

class Win32AppBuilder final : public AppBuilderBase {
 public:
  // The arguments are converted once here, and every build passes the same list.
  explicit Win32AppBuilder(std::vector<std::string> arguments)
      : arguments_(utf8_arguments(std::move(arguments))) {}

  Result<std::unique_ptr<App>> build(AppContext context) override {
    auto app = std::make_unique<Win32ShellApp>(std::move(context), arguments_, setup_hook(),
                                               invoke(), window_handler());
    // The message window first: a plug-in may already queue work for the main thread.
    TW_TRY(app->start_toolkit());
    TW_TRY(start_plugins(*app));
    return std::unique_ptr<App>(std::move(app));
  }

 private:
  std::vector<std::string> arguments_;
};

}  // namespace

std::string current_working_directory() {
  // Asked for the length first, which includes the terminating null; resizing to the second call's
  // count drops it. Any failure, including a failed conversion, gives an empty string.
  const DWORD size = GetCurrentDirectoryW(0, nullptr);
  if (size == 0) return "";
  std::wstring wide(size, L'\0');
  wide.resize(GetCurrentDirectoryW(size, wide.data()));
  return to_utf8(wide).value_or("");
}

std::unique_ptr<AppBuilder> default_app_builder(std::vector<std::string> arguments) {
  return std::make_unique<Win32AppBuilder>(std::move(arguments));
}

}  // namespace tw::runtime
