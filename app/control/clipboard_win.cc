// The CF_UNICODETEXT calls, passed straight through to user32 and kernel32.
#include <cstring>

#include "app/control/clipboard_api.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

namespace tw::control {

namespace {

// Turns the opaque ClipboardBlock integer back into the HGLOBAL it was made from in
// new_unicode_block, so callers can hold blocks without seeing Windows types.
HGLOBAL global(ClipboardBlock block) {
  return reinterpret_cast<HGLOBAL>(static_cast<std::uintptr_t>(block));
}

// Each ClipboardApi call maps onto one user32 or kernel32 clipboard or global-memory call, and
// platform failures come back as statuses carrying GetLastError.
class WindowsClipboard final : public ClipboardApi {
 public:
  WindowHandle desktop_window() override {
    return static_cast<WindowHandle>(reinterpret_cast<std::uintptr_t>(GetDesktopWindow()));
  }

  bool open(WindowHandle owner) override {
    return OpenClipboard(reinterpret_cast<HWND>(static_cast<std::uintptr_t>(owner))) != 0;
  }

  void close() override { CloseClipboard(); }

  bool unicode_text_available() override { return IsClipboardFormatAvailable(CF_UNICODETEXT) != 0; }

  ClipboardRead read_unicode_block() override {
    ClipboardRead read;
    HANDLE handle = GetClipboardData(CF_UNICODETEXT);
    // Only the missing-handle case records GetLastError; a failed GlobalLock below returns
    // kLockFailed with no error code.
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) {
      read.status = ClipboardRead::Outcome::kNoHandle;
      read.last_error = GetLastError();
      return read;
    }
    const void* data = GlobalLock(handle);
    if (data == nullptr) {
      read.status = ClipboardRead::Outcome::kLockFailed;
      return read;
    }
    // The full size GlobalSize reports is copied, with no scan for a NUL, so any terminator in the
    // block stays in the bytes.
    const SIZE_T size = GlobalSize(handle);
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    read.bytes.assign(bytes, bytes + size);
    GlobalUnlock(handle);
    return read;
  }

  NewClipboardBlock new_unicode_block(std::u16string_view units) override {
    NewClipboardBlock result;
    // Only the given units are stored: a NUL terminator is present only if `units` already ends
    // with one.
    const SIZE_T size = units.size() * sizeof(char16_t);
    HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, size);
    if (block == nullptr) {
      result.status = NewClipboardBlock::Outcome::kAllocFailed;
      result.last_error = GetLastError();
      return result;
    }
    void* data = GlobalLock(block);
    if (data == nullptr) {
      // The block is freed here because no caller ever receives its handle.
      GlobalFree(block);
      result.status = NewClipboardBlock::Outcome::kLockFailed;
      return result;
    }
    std::memcpy(data, units.data(), size);
    GlobalUnlock(block);
    // The caller now owns the block and must either hand it to set_unicode_block or release it
    // with free_block.
    result.block = static_cast<ClipboardBlock>(reinterpret_cast<std::uintptr_t>(block));
    return result;
  }

  void free_block(ClipboardBlock block) override { GlobalFree(global(block)); }

  OsCall empty() override {
    if (EmptyClipboard()) return {};
    return {false, GetLastError()};
  }

  OsCall set_unicode_block(ClipboardBlock block) override {
    // On success the clipboard takes the block; on failure the caller still holds it and may free
    // it.
    if (SetClipboardData(CF_UNICODETEXT, global(block)) != nullptr) return {};
    return {false, GetLastError()};
  }
};

}  // namespace

// A function-local static, built on first call and shared by every caller until exit.
ClipboardApi* platform_clipboard() {
  static WindowsClipboard clipboard;
  return &clipboard;
}

}  // namespace tw::control
