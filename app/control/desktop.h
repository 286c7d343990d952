#pragma once
// The desktop layer: every platform primitive the control engine calls, grouped by area.
// Each area has a Win32-shaped interface, a Windows implementation (*_win.cc), a Linux stand-in
// over X11 (*_x11.cc) and a fault-injecting fake in the tests.

namespace tw::control {

class SessionApi;    // session.h: interactive-desktop check, elevation
class InputApi;      // input_api.h: SendInput, cursor, foreground
class WindowApi;     // window_list_api.h: enumeration, activation
class ClipboardApi;  // clipboard_api.h
class CaptureApi;    // capture_api.h
class LaunchApi;     // launch_api.h: ShellExecute-style launches, process images

// Borrowed pointers; an area that is not available is null and its handlers refuse.
struct Desktop {
  SessionApi* session = nullptr;
  InputApi* input = nullptr;
  WindowApi* windows = nullptr;
  ClipboardApi* clipboard = nullptr;
  CaptureApi* capture = nullptr;
  LaunchApi* launch = nullptr;
};

// The process's desktop layer: every area this platform provides.
Desktop& platform_desktop();

// Each area's platform implementation, or null where it is not built.
InputApi* platform_input();
WindowApi* platform_windows();
ClipboardApi* platform_clipboard();
CaptureApi* platform_capture();
LaunchApi* platform_launch();

}  // namespace tw::control
