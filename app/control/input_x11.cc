// Linux stand-in for SendInput, SetCursorPos and mouse_event over XTest. Keyboard records are
// turned into key events: virtual keys through their keysyms, Unicode units through the keysym
// of their character, which is put on a spare keycode when no key of the layout produces it.

#include <algorithm>
#include <chrono>
#include <list>
#include <map>
#include <thread>
#include <vector>

#include "app/control/input_api.h"
#include "app/control/x11_connection.h"
#include "base/utf16.h"

#include <X11/XKBlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace tw::control {

namespace {

using x11::control_display;

// A remapped keycode is only safe to use once clients have fetched the new mapping, and only
// safe to reuse once they have read the events sent with the old one.
constexpr auto kRemapSettle = std::chrono::milliseconds(20);
constexpr auto kReuseSettle = std::chrono::milliseconds(50);

KeySym keysym_for_virtual_key(std::uint16_t vk) {
  if (vk >= 'A' && vk <= 'Z') return XK_a + (vk - 'A');
  if (vk >= '0' && vk <= '9') return XK_0 + (vk - '0');
  switch (vk) {
    case 0x08:
      return XK_BackSpace;
    case 0x09:
      return XK_Tab;
    case 0x0D:
      return XK_Return;
    case 0x11:
      return XK_Control_L;
    case 0x1B:
      return XK_Escape;
    case 0x20:
      return XK_space;
    case 0x21:
      return XK_Prior;
    case 0x22:
      return XK_Next;
    case 0x23:
      return XK_End;
    case 0x24:
      return XK_Home;
    case 0x25:
      return XK_Left;
    case 0x26:
      return XK_Up;
    case 0x27:
      return XK_Right;
    case 0x28:
      return XK_Down;
    case 0x2E:
      return XK_Delete;
    case 0x5B:
      return XK_Super_L;
    case 0xA0:
      return XK_Shift_L;
    case 0xA4:
      return XK_Alt_L;
    default:
      return NoSymbol;  // VK_NONAME and anything else: no key on X
  }
}

// The key that types a character. Controls with a key of their own use it; the others are
// Ctrl with the key whose character Xlib turns into that control (Ctrl+a is U+0001, Ctrl+@ is
// U+0000), which is how clients read a control character from the keyboard.
struct CharacterKey {
  KeySym keysym = NoSymbol;
  bool control = false;
};

CharacterKey key_for_character(char32_t cp) {
  switch (cp) {
    case U'\n':
    case U'\r':
      return {XK_Return};
    case U'\t':
      return {XK_Tab};
    case 0x08:
      return {XK_BackSpace};
    case 0x1B:
      return {XK_Escape};
    case 0x7F:
      return {XK_Delete};
    default:
      break;
  }
  if (cp >= 0x01 && cp <= 0x1A) return {static_cast<KeySym>(XK_a + (cp - 1)), true};
  if (cp < 0x20) return {static_cast<KeySym>(cp + 0x40), true};
  if ((cp >= 0x20 && cp <= 0x7E) || (cp >= 0xA0 && cp <= 0xFF)) return {static_cast<KeySym>(cp)};
  return {static_cast<KeySym>(0x01000000 | cp)};
}

struct Stroke {
  KeyCode code = 0;
  bool shift = false;
  bool control = false;
};

// Windows hands a Unicode character to the window as it is, whatever locks or modifiers are in
// force. X applies them to every key event, so typed text runs with them lifted: locked and
// latched modifiers unlocked, held modifier keys released, the first layout group chosen.
// Everything is put back afterwards.
struct LiftedState {
  bool active = false;
  unsigned locked_mods = 0;
  unsigned latched_mods = 0;
  int locked_group = 0;
  std::vector<KeyCode> released;
};

// Wheel notches one request turns: each is a button click the server delivers on its own,
// and this many stay well under a second even on a busy machine.
constexpr std::int64_t kMaxWheelNotches = 1000;

class X11Input final : public InputApi {
 public:
  WindowHandle foreground_window() override {
    Display* display = control_display();
    return display == nullptr ? 0 : x11::active_window(display);
  }

  SendInputResult send_input(std::span<const KeyboardInput> records) override {
    Display* display = control_display();
    if (display == nullptr) return {0, x11::kNoDisplayError};
    if (display != display_) reset(display);
    for (const KeyboardInput& record : records) apply(record);
    restore_state();
    XSync(display, False);
    return {static_cast<std::uint32_t>(records.size()), 0};
  }

  VirtualScreen virtual_screen() override {
    Display* display = control_display();
    if (display == nullptr) return {};
    const int screen = DefaultScreen(display);
    return {0, 0, DisplayWidth(display, screen), DisplayHeight(display, screen)};
  }

  OsCall set_cursor_pos(std::int32_t x, std::int32_t y) override {
    Display* display = control_display();
    if (display == nullptr) return {false, x11::kNoDisplayError};
    XTestFakeMotionEvent(display, DefaultScreen(display), x, y, CurrentTime);
    XSync(display, False);
    return {};
  }

  void mouse_event(std::uint32_t flags, std::int32_t data) override {
    Display* display = control_display();
    if (display == nullptr) return;
    const auto button = [&](unsigned number, bool down) {
      XTestFakeButtonEvent(display, number, down ? True : False, CurrentTime);
    };
    if (flags & kMouseLeftDown) button(1, true);
    if (flags & kMouseLeftUp) button(1, false);
    if (flags & kMouseRightDown) button(3, true);
    if (flags & kMouseRightUp) button(3, false);
    if (flags & kMouseWheel) {
      // One wheel notch is a click of button 4 (away from the user) or 5 (towards). The clicks
      // go out in the connection's buffer, with one round trip at the end.
      const unsigned number = data > 0 ? 4 : 5;
      const std::int64_t notches =
          std::min<std::int64_t>(std::abs(data / kWheelDelta), kMaxWheelNotches);
      for (std::int64_t notch = 0; notch < notches; ++notch) {
        button(number, true);
        button(number, false);
      }
    }
    XSync(display, False);
  }

  std::int64_t max_wheel_ticks() override { return kMaxWheelNotches; }

 private:
  void reset(Display* display) {
    display_ = display;
    pending_high_ = 0;
    lifted_ = {};
    held_.clear();
    remapped_.clear();
    spare_.clear();
    int min_code = 0;
    int max_code = 0;
    XDisplayKeycodes(display, &min_code, &max_code);
    int per_code = 0;
    KeySym* map = XGetKeyboardMapping(display, static_cast<KeyCode>(min_code),
                                      max_code - min_code + 1, &per_code);
    if (map == nullptr) return;
    for (int code = min_code; code <= max_code; ++code) {
      const KeySym* syms = map + (code - min_code) * per_code;
      if (std::all_of(syms, syms + per_code, [](KeySym s) { return s == NoSymbol; })) {
        spare_.push_back(static_cast<KeyCode>(code));
      }
    }
    XFree(map);
  }

  void key(KeyCode code, bool down) {
    if (code != 0) XTestFakeKeyEvent(display_, code, down ? True : False, CurrentTime);
  }

  Stroke stroke_for(KeySym keysym) {
    if (keysym == NoSymbol) return {};
    if (const auto it = remapped_.find(keysym); it != remapped_.end()) {
      order_.remove(keysym);
      order_.push_back(keysym);
      return {it->second, false};
    }
    const KeyCode code = XKeysymToKeycode(display_, keysym);
    if (code != 0) {
      if (XkbKeycodeToKeysym(display_, code, 0, 0) == keysym) return {code, false};
      if (XkbKeycodeToKeysym(display_, code, 0, 1) == keysym) return {code, true};
    }
    return {remap(keysym), false};
  }

  KeyCode remap(KeySym keysym) {
    KeyCode code = 0;
    if (!spare_.empty()) {
      code = spare_.back();
      spare_.pop_back();
    } else if (!order_.empty()) {
      const KeySym oldest = order_.front();
      order_.pop_front();
      code = remapped_[oldest];
      remapped_.erase(oldest);
      std::this_thread::sleep_for(kReuseSettle);
    } else {
      return 0;
    }
    KeySym syms[2] = {keysym, keysym};
    XChangeKeyboardMapping(display_, code, 2, syms, 1);
    XSync(display_, False);
    std::this_thread::sleep_for(kRemapSettle);
    remapped_[keysym] = code;
    order_.push_back(keysym);
    return code;
  }

  void press(std::uint32_t id, KeySym keysym, bool control = false) {
    Stroke stroke = stroke_for(keysym);
    if (stroke.code == 0) return;
    stroke.control = control;
    if (stroke.control) key(control_code(), true);
    if (stroke.shift) key(shift_code(), true);
    key(stroke.code, true);
    held_[id] = stroke;
  }

  void release(std::uint32_t id) {
    const auto it = held_.find(id);
    if (it == held_.end()) return;
    key(it->second.code, false);
    if (it->second.shift) key(shift_code(), false);
    if (it->second.control) key(control_code(), false);
    held_.erase(it);
  }

  KeyCode shift_code() { return XKeysymToKeycode(display_, XK_Shift_L); }
  KeyCode control_code() { return XKeysymToKeycode(display_, XK_Control_L); }

  bool held_by_us(KeyCode code) {
    return std::any_of(held_.begin(), held_.end(), [&](const auto& entry) {
      const Stroke& stroke = entry.second;
      return stroke.code == code || (stroke.shift && shift_code() == code) ||
             (stroke.control && control_code() == code);
    });
  }

  // Releases the modifier keys held down that are not part of our own strokes.
  void release_held_modifiers() {
    char keys[32] = {};
    const auto down = [&](KeyCode code) { return (keys[code / 8] & (1 << (code % 8))) != 0; };
    XQueryKeymap(display_, keys);
    XModifierKeymap* modifiers = XGetModifierMapping(display_);
    if (modifiers == nullptr) return;
    auto& released = lifted_.released;
    for (int i = 0; i < 8 * modifiers->max_keypermod; ++i) {
      const KeyCode code = modifiers->modifiermap[i];
      if (code == 0 || !down(code) || held_by_us(code) ||
          std::find(released.begin(), released.end(), code) != released.end()) {
        continue;
      }
      key(code, false);
      released.push_back(code);
    }
    XFreeModifiermap(modifiers);
    if (released.empty()) return;
    // A key held on another keyboard is not ours to release: pressing it again afterwards
    // would leave it stuck down on ours.
    XQueryKeymap(display_, keys);
    std::erase_if(released, down);
  }

  void lift_state() {
    if (lifted_.active) return;
    lifted_ = {};
    lifted_.active = true;
    XkbStateRec state{};
    if (XkbGetState(display_, XkbUseCoreKbd, &state) != Success) return;
    if (state.base_mods != 0) release_held_modifiers();
    lifted_.locked_mods = state.locked_mods;
    lifted_.latched_mods = state.latched_mods;
    lifted_.locked_group = state.locked_group;
    if (state.locked_mods != 0) XkbLockModifiers(display_, XkbUseCoreKbd, state.locked_mods, 0);
    if (state.latched_mods != 0) XkbLatchModifiers(display_, XkbUseCoreKbd, state.latched_mods, 0);
    if (state.locked_group != 0) XkbLockGroup(display_, XkbUseCoreKbd, 0);
  }

  void restore_state() {
    if (!lifted_.active) return;
    const unsigned locked = lifted_.locked_mods;
    if (locked != 0) XkbLockModifiers(display_, XkbUseCoreKbd, locked, locked);
    const unsigned latched = lifted_.latched_mods;
    if (latched != 0) XkbLatchModifiers(display_, XkbUseCoreKbd, latched, latched);
    if (lifted_.locked_group != 0) {
      XkbLockGroup(display_, XkbUseCoreKbd, static_cast<unsigned>(lifted_.locked_group));
    }
    for (const KeyCode code : lifted_.released) key(code, true);
    lifted_ = {};
  }

  void apply(const KeyboardInput& record) {
    const bool up = (record.flags & kKeyEventKeyUp) != 0;
    if ((record.flags & kKeyEventUnicode) == 0) {
      // Virtual keys meet the keyboard as it is, as on Windows.
      restore_state();
      const std::uint32_t id = record.vk;
      if (up) {
        release(id);
      } else {
        press(id, keysym_for_virtual_key(record.vk));
      }
      return;
    }
    // Unicode units are told apart from virtual keys by the high bit of the id.
    lift_state();
    const char16_t unit = record.scan;
    const std::uint32_t id = 0x10000u | unit;
    if (is_high_surrogate(unit)) {
      if (!up) pending_high_ = unit;
      return;
    }
    if (up) {
      release(id);
      return;
    }
    char32_t cp = unit;
    if (is_low_surrogate(unit)) {
      if (pending_high_ == 0) return;
      cp = 0x10000 + ((static_cast<char32_t>(pending_high_) - 0xD800) << 10) + (unit - 0xDC00);
      pending_high_ = 0;
    }
    const CharacterKey character = key_for_character(cp);
    press(id, character.keysym, character.control);
  }

  Display* display_ = nullptr;
  char16_t pending_high_ = 0;
  LiftedState lifted_;
  std::map<std::uint32_t, Stroke> held_;
  std::map<KeySym, KeyCode> remapped_;
  std::list<KeySym> order_;  // remapped keysyms, least recently used first
  std::vector<KeyCode> spare_;
};

}  // namespace

InputApi* platform_input() {
  static X11Input input;
  return &input;
}

}  // namespace tw::control
