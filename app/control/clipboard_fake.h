/*
 * Stands in for ClipboardApi in tests: the clipboard's text lives in block as little-endian UTF-16
 * bytes, each optional error field makes one step fail, and the counters and lists record opens,
 * closes, owners, sleeps, frees and empties for the tests to check. Allocated blocks stay in
 * live_blocks until set_unicode_block moves one into block or free_block drops it, so an empty
 * live_blocks after a call shows that no block was left behind.
 */
#pragma once
// A scripted clipboard for tests: holds one CF_UNICODETEXT block and fails any step on demand.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/control/clipboard_api.h"

namespace tw::control::testing {

class FakeClipboard : public ClipboardApi {
 public:
  // The clipboard's text block as raw bytes; nothing when it holds no Unicode text.
  std::optional<std::vector<std::uint8_t>> block;
  int busy_opens = 0;  // the next opens that fail
  std::optional<unsigned long> no_handle_error;
  bool read_lock_fails = false;
  std::optional<unsigned long> alloc_error;
  bool new_lock_fails = false;
  std::optional<unsigned long> empty_error;
  std::optional<unsigned long> set_error;
  // The check decrements each time: -1 or 0 fails the first set, 1 lets the first succeed and
  // fails the second.
  int set_calls_before_failure = -1;  // with set_error: the set that fails after this many

  int opens = 0;
  int closes = 0;
  bool is_open = false;
  std::vector<WindowHandle> owners;
  std::vector<int> sleeps;
  std::map<ClipboardBlock, std::u16string> live_blocks;  // allocated, not yet handed over
  int freed = 0;
  int emptied = 0;

  // Low byte first, matching the order in which the reader decodes pairs.
  static std::vector<std::uint8_t> bytes_of(std::u16string_view units) {
    std::vector<std::uint8_t> bytes;
    for (const char16_t u : units) {
      bytes.push_back(static_cast<std::uint8_t>(u & 0xFF));
      bytes.push_back(static_cast<std::uint8_t>(u >> 8));
    }
    return bytes;
  }

  void hold_text(std::u16string_view units_with_nul) { block = bytes_of(units_with_nul); }

  // The units on the clipboard, NUL included.
  std::u16string units() const {
    std::u16string out;
    if (!block) return out;
    for (std::size_t i = 0; i + 1 < block->size(); i += 2) {
      out += static_cast<char16_t>((*block)[i] | ((*block)[i + 1] << 8));
    }
    return out;
  }

  WindowHandle desktop_window() override { return 0x10010; }
  bool open(WindowHandle owner) override {
    owners.push_back(owner);
    if (busy_opens > 0) {
      --busy_opens;
      return false;
    }
    ++opens;
    is_open = true;
    return true;
  }
  void close() override {
    ++closes;
    is_open = false;
  }
  bool unicode_text_available() override { return block.has_value(); }
  ClipboardRead read_unicode_block() override {
    ClipboardRead read;
    if (no_handle_error) {
      read.status = ClipboardRead::Outcome::kNoHandle;
      read.last_error = *no_handle_error;
    } else if (read_lock_fails) {
      read.status = ClipboardRead::Outcome::kLockFailed;
    } else {
      // Reached only after unicode_text_available, which requires block to hold a value.
      read.bytes = *block;
    }
    return read;
  }
  NewClipboardBlock new_unicode_block(std::u16string_view units) override {
    NewClipboardBlock result;
    if (alloc_error) {
      result.status = NewClipboardBlock::Outcome::kAllocFailed;
      result.last_error = *alloc_error;
    } else if (new_lock_fails) {
      result.status = NewClipboardBlock::Outcome::kLockFailed;
    } else {
      // Handles start at 1, so 0 stays "none".
      result.block = ++last_block_;
      live_blocks[result.block] = std::u16string(units);
    }
    return result;
  }
  void free_block(ClipboardBlock b) override {
    ++freed;
    live_blocks.erase(b);
  }
  OsCall empty() override {
    if (empty_error) return {false, *empty_error};
    ++emptied;
    // Empty drops the text, so a set that fails afterwards leaves no text at all.
    block.reset();
    return {};
  }
  OsCall set_unicode_block(ClipboardBlock b) override {
    if (set_error && set_calls_before_failure-- <= 0) return {false, *set_error};
    // at() throws for a handle that was never allocated or was already handed over.
    block = bytes_of(live_blocks.at(b));
    live_blocks.erase(b);
    return {};
  }
  // Records the delay instead of sleeping, so the tests run without waiting.
  void sleep_ms(int milliseconds) override { sleeps.push_back(milliseconds); }

 private:
  ClipboardBlock last_block_ = 0;
};

}  // namespace tw::control::testing
