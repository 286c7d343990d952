/*
 * Scripts the window primitives for tests. FakeWindows answers each WindowApi query from the
 * windows vector by looking the handle up with find, and an unknown handle gets an empty, false or
 * zero answer. Restore, attach, detach, raise and set-foreground each append a text entry to the
 * shared FakeInput log, so one log orders them together with the input sends.
 * set_foreground_window decides by foreground_policy and the keys already inserted, and when it
 * accepts it writes the new foreground into FakeInput.
 */
#pragma once
// A scripted window layer for tests. The foreground lives in the fake input layer, whose log
// also records every activation step, so their order can be checked.

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "app/control/input_fake.h"
#include "app/control/window_list_api.h"

namespace tw::control::testing {

// Only handle, title, rect, pid, thread and visibility come through the constructor; iconic,
// text_copy_fails and rect_error are set on the object afterwards.
struct FakeWindow {
  FakeWindow(WindowHandle h, std::u16string t, WindowRect r, std::uint32_t p, std::uint32_t th,
             bool shown = true)
      : handle(h), title(std::move(t)), rect(r), pid(p), thread(th), visible(shown) {}

  WindowHandle handle = 0;
  std::u16string title;
  WindowRect rect{0, 0, 100, 100};
  std::uint32_t pid = 0;
  std::uint32_t thread = 0;
  bool visible = true;
  bool iconic = false;
  bool text_copy_fails = false;  // GetWindowTextW copies nothing although a length is reported
  std::optional<unsigned long> rect_error;  // GetWindowRect fails with this last error
};

class FakeWindows : public WindowApi {
 public:
  explicit FakeWindows(FakeInput& input) : input_(input) {}

  std::vector<FakeWindow> windows;  // z-order, topmost first
  // Handed back with every enumeration, and the windows are reported whatever it says, so a
  // failing status can be checked next to a full list.
  OsCall enum_call;
  // Returned as the control thread's id; its default of 1 is the first number of each attach and
  // detach entry, as in attach 1 10.
  std::uint32_t self_thread = 1;
  // How SetForegroundWindow behaves: always, never, or only once the nudge was sent.
  enum class Foreground { kAccept, kRefuse, kAfterNudge } foreground_policy = Foreground::kAccept;
  std::map<std::uint32_t, std::u16string> images;  // process image paths

  WindowEnumeration enum_windows() override {
    WindowEnumeration result;
    for (const auto& w : windows) result.windows.push_back(w.handle);
    result.call = enum_call;
    return result;
  }
  bool is_window_visible(WindowHandle h) override { return find(h) && find(h)->visible; }
  int window_text_length(WindowHandle h) override {
    return find(h) ? static_cast<int>(find(h)->title.size()) : 0;
  }
  std::u16string window_text(WindowHandle h, int capacity) override {
    const FakeWindow* w = find(h);
    if (w == nullptr || w->text_copy_fails) return {};
    // Keeps one slot of capacity for a terminator, as the real call does: capacity 6 returns all
    // of front, and capacity 3 returns fr.
    return w->title.substr(0, static_cast<std::size_t>(capacity - 1));
  }
  RectQuery window_rect(WindowHandle h) override {
    const FakeWindow* w = find(h);
    // An unknown handle fails with a fixed nonzero last error, whereas rect_error can also script
    // a failure whose last error is 0.
    if (w == nullptr) return {{}, {false, 1400}};
    if (w->rect_error) return {{}, {false, *w->rect_error}};
    return {w->rect, {}};
  }
  WindowOwner window_owner(WindowHandle h) override {
    const FakeWindow* w = find(h);
    return w ? WindowOwner{w->thread, w->pid} : WindowOwner{};
  }
  bool is_iconic(WindowHandle h) override { return find(h) && find(h)->iconic; }
  void restore_window(WindowHandle h) override {
    // Logged before the state changes, with the handle in decimal, so window 0x200 appears as
    // restore 512.
    input_.log.push_back("restore " + std::to_string(h));
    if (FakeWindow* w = find(h)) w->iconic = false;
  }
  std::uint32_t current_thread_id() override { return self_thread; }
  bool attach_thread_input(std::uint32_t from, std::uint32_t to, bool attach) override {
    input_.log.push_back((attach ? "attach " : "detach ") + std::to_string(from) + " " +
                         std::to_string(to));
    return true;
  }
  bool bring_window_to_top(WindowHandle h) override {
    input_.log.push_back("top " + std::to_string(h));
    return true;
  }
  bool set_foreground_window(WindowHandle h) override {
    input_.log.push_back("set_foreground " + std::to_string(h));
    // Searches every key inserted so far, so a nudge sent by an earlier activation on the same
    // FakeInput also counts.
    const bool nudged = std::any_of(input_.inserted.begin(), input_.inserted.end(),
                                    [](const KeyboardInput& k) { return k.vk == kVkNoName; });
    const bool accept = foreground_policy == Foreground::kAccept ||
                        (foreground_policy == Foreground::kAfterNudge && nudged);
    if (accept) input_.foreground = h;
    return accept;
  }
  std::optional<std::u16string> process_image_path(std::uint32_t pid) override {
    const auto it = images.find(pid);
    if (it == images.end()) return std::nullopt;
    return it->second;
  }

  // Linear search in which the first match wins; the pointer refers into windows and is
  // invalidated when that vector reallocates.
  FakeWindow* find(WindowHandle h) {
    for (auto& w : windows) {
      if (w.handle == h) return &w;
    }
    return nullptr;
  }

 private:
  FakeInput& input_;
};

}  // namespace tw::control::testing
