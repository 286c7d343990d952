#pragma once
// A scripted input layer for tests: records every call in one log and fails on demand.

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "app/control/input_api.h"

namespace tw::control::testing {

class FakeInput : public InputApi {
 public:
  WindowHandle foreground = 0;
  VirtualScreen screen{0, 0, 1920, 1080};
  // Per SendInput call, how many records it inserts (front first); all when the script is empty.
  std::deque<std::uint32_t> insert_script;
  unsigned long refuse_error = 5;
  // The foreground moves to `lost_to` once this many records have been inserted.
  std::optional<std::size_t> lose_foreground_after;
  WindowHandle lost_to = 0;
  // SetCursorPos calls (0-based) that fail with `cursor_error`.
  std::vector<int> failing_cursor_calls;
  unsigned long cursor_error = 1400;
  // Wheel notches one request may turn; none: as on Windows.
  std::optional<std::int64_t> wheel_limit;

  std::vector<KeyboardInput> inserted;
  std::vector<std::size_t> send_sizes;
  std::vector<int> sleeps;
  int foreground_reads = 0;
  std::vector<std::string> log;  // "send N", "cursor X,Y", "mouse FLAGS DATA", "sleep MS", ...

  WindowHandle foreground_window() override {
    ++foreground_reads;
    return foreground;
  }

  SendInputResult send_input(std::span<const KeyboardInput> records) override {
    send_sizes.push_back(records.size());
    std::size_t count = records.size();
    if (!insert_script.empty()) {
      count = std::min<std::size_t>(count, insert_script.front());
      insert_script.pop_front();
    }
    inserted.insert(inserted.end(), records.begin(), records.begin() + count);
    log.push_back("send " + std::to_string(records.size()) + " inserted " + std::to_string(count));
    if (lose_foreground_after && inserted.size() >= *lose_foreground_after) foreground = lost_to;
    return {static_cast<std::uint32_t>(count), count == 0 ? refuse_error : 0};
  }

  VirtualScreen virtual_screen() override { return screen; }

  OsCall set_cursor_pos(std::int32_t x, std::int32_t y) override {
    const int call = cursor_calls_++;
    log.push_back("cursor " + std::to_string(x) + "," + std::to_string(y));
    for (const int failing : failing_cursor_calls) {
      if (failing == call) return {false, cursor_error};
    }
    return {};
  }

  void mouse_event(std::uint32_t flags, std::int32_t data) override {
    log.push_back("mouse " + std::to_string(flags) + " " + std::to_string(data));
  }

  std::int64_t max_wheel_ticks() override {
    return wheel_limit ? *wheel_limit : InputApi::max_wheel_ticks();
  }

  void sleep_ms(int milliseconds) override {
    sleeps.push_back(milliseconds);
    log.push_back("sleep " + std::to_string(milliseconds));
  }

 private:
  int cursor_calls_ = 0;
};

}  // namespace tw::control::testing
