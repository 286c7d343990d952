// Clipboard text shared by every platform: open with retry, strict read, replace.
#include <chrono>
#include <string>
#include <thread>

#include "app/control/clipboard_api.h"
#include "app/control/desktop_guard.h"
#include "app/control/handlers.h"
#include "base/utf16.h"

namespace tw::control {

void ClipboardApi::sleep_ms(int milliseconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

// Tries the open up to kClipboardOpenAttempts times and sleeps only between attempts, so three
// attempts give two 10 ms sleeps.
Status open_clipboard_with_retry(ClipboardApi& api, WindowHandle owner) {
  for (int attempt = 1;; ++attempt) {
    if (api.open(owner)) return {};
    if (attempt == kClipboardOpenAttempts) break;
    api.sleep_ms(kClipboardRetryDelayMs);
  }
  return control_error("Windows could not open the clipboard after three attempts");
}

Result<std::optional<std::string>> get_clipboard_unicode_text(ClipboardApi& api,
                                                              WindowHandle owner) {
  TW_TRY(open_clipboard_with_retry(api, owner));
  // From here on every path closes the clipboard; a failed open returns above without closing.
  if (!api.unicode_text_available()) {
    api.close();
    return std::optional<std::string>{};
  }
  const ClipboardRead read = api.read_unicode_block();
  // Closed before the status is examined, so each outcome releases the clipboard.
  api.close();
  switch (read.status) {
    case ClipboardRead::Outcome::kNoHandle:
      return windows_control_error(read.last_error);
    case ClipboardRead::Outcome::kLockFailed:
      return control_error("Windows could not lock the clipboard text buffer");
    case ClipboardRead::Outcome::kOk:
      break;
  }
  std::u16string units;
  units.reserve(read.bytes.size() / 2);
  // Pairs of bytes are little-endian units; an odd trailing byte is dropped and the text ends at
  // the first NUL. Bytes 61 00 62 00 00 00 give "ab".
  for (std::size_t i = 0; i + 1 < read.bytes.size(); i += 2) {
    const auto unit = static_cast<char16_t>(read.bytes[i] | (read.bytes[i + 1] << 8));
    if (unit == 0) break;
    units += unit;
  }
  // Strict conversion rejects unpaired surrogates instead of replacing them.
  auto text = utf16_to_utf8_strict(units);
  if (!text) return control_error("invalid utf-16: lone surrogate found");
  return std::optional<std::string>(std::move(*text));
}

Status set_clipboard_unicode_text(ClipboardApi& api, WindowHandle owner, std::string_view text) {
  std::u16string units = utf8_to_utf16(text);
  // The terminating NUL is stored in the block itself.
  units += u'\0';
  TW_TRY(open_clipboard_with_retry(api, owner));
  const NewClipboardBlock block = api.new_unicode_block(units);
  // On kLockFailed the api has already freed the block, so only the clipboard needs closing.
  if (block.status != NewClipboardBlock::Outcome::kOk) {
    api.close();
    if (block.status == NewClipboardBlock::Outcome::kAllocFailed) {
      return windows_control_error(block.last_error);
    }
    return control_error("Windows could not lock the new clipboard text buffer");
  }
  // Emptied only now that the new block is ready, so a failed allocation keeps the old text.
  const auto fail = [&](const OsCall& call) {
    api.free_block(block.block);
    api.close();
    return windows_control_error(call.last_error);
  };
  if (const OsCall emptied = api.empty(); !emptied.ok) return fail(emptied);
  // On success the block belongs to the system and must not be freed.
  if (const OsCall set = api.set_unicode_block(block.block); !set.ok) return fail(set);
  api.close();
  return {};
}

HandlerResult read_clipboard_text(Desktop& desktop) {
  // The session is checked before anything touches the clipboard.
  TW_TRY(session_guard(desktop));
  if (desktop.clipboard == nullptr) return area_unavailable("clipboard");
  ClipboardApi& api = *desktop.clipboard;
  auto text = get_clipboard_unicode_text(api, api.desktop_window());
  if (!text) return std::move(text).error();
  // null when the clipboard holds no Unicode text.
  return Json{{"text", *text ? Json(**text) : Json(nullptr)}};
}

HandlerResult write_clipboard_text(Desktop& desktop, const ParsedArguments& args) {
  TW_TRY(session_guard(desktop));
  auto text = required_text_option(args.options, args.positionals, "Clipboard write requires text");
  if (!text) return std::move(text).error();
  if (desktop.clipboard == nullptr) return area_unavailable("clipboard");
  ClipboardApi& api = *desktop.clipboard;
  TW_TRY(set_clipboard_unicode_text(api, api.desktop_window(), *text));
  // Counts scalar values, so an emoji counts as 1 although it takes two UTF-16 units.
  return Json{{"outcome", "confirmed"}, {"characters", count_scalar_values(*text)}};
}

}  // namespace tw::control
