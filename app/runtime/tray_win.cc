/*
 * Shows a Windows notification-area icon owned by a hidden window of its own, which receives the
 * icon's callback messages, menu commands and the taskbar's restart broadcast. NotifyTray::create
 * registers the window class, creates the window with Impl as its creation parameter, converts the
 * tray image into an HICON and adds the icon. The window procedure finds Impl again through
 * GWLP_USERDATA and hands messages to handle, which turns them into TrayIconEvents, menu popups or
 * menu choices. The destructor removes the icon before destroying the window and the icon handle.
 */
#include "app/runtime/tray_win.h"

#include <shellapi.h>

#include <vector>

#include "base/os_error.h"
#include "base/wide_text.h"

namespace tw::runtime {

namespace {

// The callback message the shell sends for icon events on the tray window.
constexpr UINT kIconMessage = WM_APP + 1;
constexpr UINT kIconId = 1;
// Menu entry i gets command id 100 + i, so 3 entries use 100 to 102, and WM_COMMAND maps back by
// subtraction.
constexpr UINT kFirstMenuCommand = 100;
constexpr wchar_t kTrayWindowClass[] = L"TesselwickTrayWindow";

}  // namespace

HICON icon_from_image(const RgbaImage& image) {
  // Rejects empty images and buffers whose size is not 4 bytes per pixel, e.g. 16x16 needs exactly
  // 1024 bytes.
  if (image.width == 0 || image.height == 0 ||
      image.pixels.size() != std::size_t{image.width} * image.height * 4) {
    return nullptr;
  }
  BITMAPV5HEADER header{};
  header.bV5Size = sizeof header;
  header.bV5Width = static_cast<LONG>(image.width);
  header.bV5Height = -static_cast<LONG>(image.height);  // rows from the top
  header.bV5Planes = 1;
  header.bV5BitCount = 32;
  // The masks give a top-down 32-bit BGRA layout with an alpha channel, matching the byte order
  // written below.
  header.bV5Compression = BI_BITFIELDS;
  header.bV5RedMask = 0x00ff0000;
  header.bV5GreenMask = 0x0000ff00;
  header.bV5BlueMask = 0x000000ff;
  header.bV5AlphaMask = 0xff000000;
  void* bits = nullptr;
  HDC screen = GetDC(nullptr);
  HBITMAP color = CreateDIBSection(screen, reinterpret_cast<BITMAPINFO*>(&header), DIB_RGB_COLORS,
                                   &bits, nullptr, 0);
  ReleaseDC(nullptr, screen);
  if (color == nullptr) return nullptr;
  auto* out = static_cast<std::uint8_t*>(bits);
  // Swaps red and blue for each pixel: RGBA 10,20,30,255 is stored as 30,20,10,255.
  for (std::size_t i = 0; i < image.pixels.size(); i += 4) {
    out[i] = image.pixels[i + 2];
    out[i + 1] = image.pixels[i + 1];
    out[i + 2] = image.pixels[i];
    out[i + 3] = image.pixels[i + 3];
  }
  // CreateIconIndirect needs a mask bitmap even when the colour bitmap carries alpha; a failed
  // mask yields nullptr.
  HBITMAP mask =
      CreateBitmap(static_cast<int>(image.width), static_cast<int>(image.height), 1, 1, nullptr);
  ICONINFO info{};
  info.fIcon = TRUE;
  info.hbmColor = color;
  info.hbmMask = mask;
  HICON icon = mask != nullptr ? CreateIconIndirect(&info) : nullptr;
  // CreateIconIndirect copies the bitmaps, so both are freed here on success and failure alike.
  DeleteObject(color);
  if (mask != nullptr) DeleteObject(mask);
  return icon;
}

struct NotifyTray::Impl {
  App* app = nullptr;
  TrayIcon tray;
  HWND window = nullptr;
  HICON icon = nullptr;
  UINT taskbar_created = 0;
  bool added = false;

  // Builds the record that identifies the icon by window and kIconId, for add and delete.
  NOTIFYICONDATAW data() const {
    NOTIFYICONDATAW d{};
    d.cbSize = sizeof d;
    d.hWnd = window;
    d.uID = kIconId;
    d.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_SHOWTIP;
    d.uCallbackMessage = kIconMessage;
    d.hIcon = icon;
    const std::wstring tip = to_wide(tray.tooltip);
    // Copies at most the buffer size minus one, so a longer tooltip is truncated and the
    // zero-initialised last slot keeps it terminated.
    wcsncpy(d.szTip, tip.c_str(), std::size(d.szTip) - 1);
    return d;
  }

  bool add() {
    NOTIFYICONDATAW d = data();
    if (!Shell_NotifyIconW(NIM_ADD, &d)) return false;
    d.uVersion = NOTIFYICON_VERSION_4;
    // Version 4 changes the callback message format to the event in LOWORD(lparam), which handle
    // relies on.
    Shell_NotifyIconW(NIM_SETVERSION, &d);
    added = true;
    return true;
  }

  void remove() {
    if (!added) return;
    NOTIFYICONDATAW d = data();
    Shell_NotifyIconW(NIM_DELETE, &d);
    added = false;
  }

  // Reads the cursor position at handling time rather than taking a position from the message.
  void icon_event(TrayIconEvent::Kind kind, MouseButton button, ButtonState state) {
    if (!tray.on_icon_event) return;
    POINT at{};
    GetCursorPos(&at);
    TrayIconEvent event;
    event.kind = kind;
    event.button = button;
    event.state = state;
    event.tray_id = tray.id;
    event.x = at.x;
    event.y = at.y;
    tray.on_icon_event(*app, event);
  }

  void show_menu() {
    if (tray.menu.empty()) return;
    HMENU menu = CreatePopupMenu();
    if (menu == nullptr) return;
    for (std::size_t i = 0; i < tray.menu.size(); ++i) {
      const TrayMenuItem& item = tray.menu[i];
      const std::wstring text = to_wide(item.text);
      AppendMenuW(menu, MF_STRING | (item.enabled ? MF_ENABLED : MF_GRAYED), kFirstMenuCommand + i,
                  text.c_str());
    }
    POINT at{};
    GetCursorPos(&at);
    // The menu closes when the user clicks elsewhere only while its owner is in the foreground.
    // The chosen item arrives as WM_COMMAND.
    SetForegroundWindow(window);
    TrackPopupMenuEx(menu, TPM_RIGHTBUTTON, at.x, at.y, window, nullptr);
    // Gives the window one more message to process after the menu has closed.
    PostMessageW(window, WM_NULL, 0, 0);
    // The menu can be destroyed right away because the choice has already been posted as
    // WM_COMMAND.
    DestroyMenu(menu);
  }

  void menu_chosen(std::size_t index) {
    if (tray.on_menu_event) tray.on_menu_event(*app, tray.menu[index].id);
  }

  LRESULT handle(UINT message, WPARAM wparam, LPARAM lparam) {
    // The zero check keeps a failed RegisterWindowMessageW from matching message 0. After an
    // Explorer restart the old icon is gone, so added is cleared and the icon is added again.
    if (message == taskbar_created && taskbar_created != 0) {
      added = false;
      add();
      return 0;
    }
    if (message == WM_COMMAND) {
      const UINT command = LOWORD(wparam);
      if (command >= kFirstMenuCommand && command < kFirstMenuCommand + tray.menu.size()) {
        menu_chosen(command - kFirstMenuCommand);
      }
      return 0;
    }
    if (message != kIconMessage) return DefWindowProcW(window, message, wparam, lparam);
    // Version 4: the event in the low word of lparam.
    switch (LOWORD(lparam)) {
      case WM_LBUTTONDOWN:
        icon_event(TrayIconEvent::Kind::kClick, MouseButton::kLeft, ButtonState::kPressed);
        break;
      case WM_LBUTTONUP:
      case NIN_SELECT:
      case NIN_KEYSELECT:
        icon_event(TrayIconEvent::Kind::kClick, MouseButton::kLeft, ButtonState::kReleased);
        if (tray.menu_on_left_click) show_menu();
        break;
      case WM_LBUTTONDBLCLK:
        icon_event(TrayIconEvent::Kind::kDoubleClick, MouseButton::kLeft, ButtonState::kReleased);
        break;
      case WM_MBUTTONUP:
        icon_event(TrayIconEvent::Kind::kClick, MouseButton::kMiddle, ButtonState::kReleased);
        break;
      case WM_RBUTTONUP:
        icon_event(TrayIconEvent::Kind::kClick, MouseButton::kRight, ButtonState::kReleased);
        break;
      case WM_CONTEXTMENU:
        show_menu();
        break;
      case WM_MOUSEMOVE:
        // Pointer moves are reported as kMove, with left and released filled in only because the
        // event needs values.
        icon_event(TrayIconEvent::Kind::kMove, MouseButton::kLeft, ButtonState::kReleased);
        break;
      default:
        break;
    }
    return 0;
  }

  // Stores the Impl pointer on WM_NCCREATE. Until create sets window, and again once the
  // destructor clears it, messages go to DefWindowProcW, so handle never runs during construction
  // or teardown.
  static LRESULT CALLBACK procedure(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_NCCREATE) {
      auto* created = reinterpret_cast<CREATESTRUCTW*>(lparam);
      SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(created->lpCreateParams));
    }
    auto* self = reinterpret_cast<Impl*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (self == nullptr || self->window == nullptr) {
      return DefWindowProcW(hwnd, message, wparam, lparam);
    }
    return self->handle(message, wparam, lparam);
  }
};

Result<std::unique_ptr<NotifyTray>> NotifyTray::create(App& app, TrayIcon tray) {
  HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSEXW window_class{};
  window_class.cbSize = sizeof window_class;
  window_class.lpfnWndProc = Impl::procedure;
  window_class.hInstance = instance;
  window_class.lpszClassName = kTrayWindowClass;
  // An already registered class is accepted, so several trays can share it.
  if (!RegisterClassExW(&window_class) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
    return last_os_error().with_context("Could not register the tray window class");
  }
  std::unique_ptr<NotifyTray> created(new NotifyTray);
  created->impl_ = std::make_unique<Impl>();
  Impl& impl = *created->impl_;
  impl.app = &app;
  impl.tray = std::move(tray);
  // A plain hidden top-level window: message-only windows do not get the taskbar's broadcast.
  const std::wstring title = to_wide(impl.tray.tooltip);
  HWND window = CreateWindowExW(0, kTrayWindowClass, title.c_str(), WS_OVERLAPPED, 0, 0, 0, 0,
                                nullptr, nullptr, instance, &impl);
  if (window == nullptr) return last_os_error().with_context("Could not create the tray window");
  impl.window = window;
  impl.taskbar_created = RegisterWindowMessageW(L"TaskbarCreated");
  impl.icon = icon_from_image(impl.tray.icon);
  if (impl.icon == nullptr)
    impl.icon = LoadIconW(nullptr, MAKEINTRESOURCEW(32512));  // IDI_APPLICATION
  // A taskbar that is not there yet (early at sign-in) announces itself with TaskbarCreated,
  // and the icon is added then.
  impl.add();
  return created;
}

NotifyTray::~NotifyTray() {
  if (!impl_) return;
  impl_->remove();
  if (impl_->window != nullptr) {
    HWND window = impl_->window;
    // Cleared before DestroyWindow, so the messages produced during destruction skip handle.
    impl_->window = nullptr;
    DestroyWindow(window);
  }
  if (impl_->icon != nullptr) DestroyIcon(impl_->icon);
}

HWND NotifyTray::window() const {
  return impl_->window;
}

UINT NotifyTray::icon_id() const {
  return kIconId;
}

}  // namespace tw::runtime
