#pragma once
// The scale of a window's monitor on Windows.

#include <windows.h>

namespace tw::runtime {

// Dots per inch of the window's monitor (96 is 100 %). Per-monitor awareness comes from the
// program's manifest; without it, or before Windows 10, this is the system's.
inline UINT window_dpi(HWND window) {
  using DpiForWindow = UINT(WINAPI*)(HWND);
  static const auto dpi_for_window = reinterpret_cast<DpiForWindow>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"user32.dll"), "GetDpiForWindow")));
  UINT dpi = dpi_for_window != nullptr ? dpi_for_window(window) : 0;
  if (dpi == 0) {
    HDC screen = GetDC(nullptr);
    dpi = static_cast<UINT>(GetDeviceCaps(screen, LOGPIXELSX));
    ReleaseDC(nullptr, screen);
  }
  return dpi == 0 ? 96 : dpi;
}

}  // namespace tw::runtime
