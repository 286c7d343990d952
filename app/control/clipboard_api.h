#pragma once
// The clipboard primitives of the desktop layer, shaped like the user32/kernel32 calls a
// CF_UNICODETEXT read or write makes, and the shared read and write built on them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/control/window_list_api.h"

namespace tw::control {

// An HGLOBAL value; 0 is none.
using ClipboardBlock = std::uint64_t;

struct ClipboardRead {
  enum class Outcome { kOk, kNoHandle, kLockFailed };
  Outcome status = Outcome::kOk;
  std::vector<std::uint8_t> bytes;  // GlobalSize bytes of the block
  unsigned long last_error = 0;     // of GetClipboardData, for kNoHandle
};

struct NewClipboardBlock {
  enum class Outcome { kOk, kAllocFailed, kLockFailed };
  Outcome status = Outcome::kOk;
  ClipboardBlock block = 0;
  unsigned long last_error = 0;  // of GlobalAlloc, for kAllocFailed
};

class ClipboardApi {
 public:
  virtual ~ClipboardApi() = default;
  virtual WindowHandle desktop_window() = 0;
  virtual bool open(WindowHandle owner) = 0;  // OpenClipboard
  virtual void close() = 0;                   // CloseClipboard; its failure is ignored
  virtual bool unicode_text_available() = 0;
  // GetClipboardData(CF_UNICODETEXT), GlobalLock, a copy of GlobalSize bytes, GlobalUnlock.
  virtual ClipboardRead read_unicode_block() = 0;
  // GlobalAlloc(GMEM_MOVEABLE) of the units, GlobalLock, copy, GlobalUnlock. A block whose lock
  // failed is already freed.
  virtual NewClipboardBlock new_unicode_block(std::u16string_view units) = 0;
  virtual void free_block(ClipboardBlock block) = 0;
  virtual OsCall empty() = 0;
  // SetClipboardData(CF_UNICODETEXT): on success the block belongs to the system.
  virtual OsCall set_unicode_block(ClipboardBlock block) = 0;
  virtual void sleep_ms(int milliseconds);
};

inline constexpr int kClipboardOpenAttempts = 3;
inline constexpr int kClipboardRetryDelayMs = 10;

Status open_clipboard_with_retry(ClipboardApi& api, WindowHandle owner);
// Nothing when the clipboard holds no Unicode text.
Result<std::optional<std::string>> get_clipboard_unicode_text(ClipboardApi& api,
                                                              WindowHandle owner);
Status set_clipboard_unicode_text(ClipboardApi& api, WindowHandle owner, std::string_view text);

}  // namespace tw::control
