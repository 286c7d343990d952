// The desktop actions against a real X server with openbox and real clients (xterm, xclip).
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>

#include <gtest/gtest.h>

#include "app/control/clipboard_api.h"
#include "app/control/dispatch.h"
#include "app/control/input_api.h"
#include "app/control/session_api.h"
#include "app/control/window_list_api.h"
#include "app/control/x11_connection.h"
#include "base/utf16.h"
#include "protocol/envelope.h"
#include "tests/support/x_display.h"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace tw::control {
namespace {

using tw::testing::wait_until;

class RealDesktop : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    x_ = new tw::testing::XDisplay();
    dir_ = "/tmp/tw-desktop-test-" + std::to_string(getpid());
    std::system(("rm -rf " + dir_ + " && mkdir -p " + dir_).c_str());
  }
  static void TearDownTestSuite() {
    delete x_;
    x_ = nullptr;
    std::system(("rm -rf " + dir_).c_str());
  }

  static Json call(const std::string& command, const std::vector<std::string>& arguments = {}) {
    static Desktop desktop{&platform_session(),  platform_input(), platform_windows(),
                           platform_clipboard(), nullptr,          nullptr};
    return dispatch_control_request(protocol::control_request("x", command, arguments), desktop);
  }
  static Json data(const Json& reply) {
    EXPECT_TRUE(reply["success"].get<bool>()) << protocol::encode_json(reply);
    return reply["data"];
  }

  static std::optional<Json> find_window(const std::string& title) {
    const Json reply = call("window", {"list"});
    if (!reply["success"].get<bool>()) return std::nullopt;
    for (const auto& w : reply["data"]["windows"]) {
      if (w["title"] == title) return w;
    }
    return std::nullopt;
  }

  // An xterm running `command`, at a fixed place; waits until the window manager lists it.
  static Json xterm(const std::string& title, const std::string& command, const std::string& at,
                    const std::vector<std::string>& extra = {}) {
    std::vector<std::string> argv = {"xterm", "-u8", "-T", title, "-geometry", "60x8" + at};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.insert(argv.end(), {"-e", "sh", "-c", command});
    const pid_t pid = x_->spawn(argv);
    std::optional<Json> window;
    // A loaded machine can take many seconds to start an xterm.
    EXPECT_TRUE(wait_until([&] { return (window = find_window(title)).has_value(); }, 30));
    if (!window) return Json();
    EXPECT_EQ((*window)["pid"], pid);
    return *window;
  }

  static std::string file(const std::string& name) { return dir_ + "/" + name; }
  static std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static std::string run(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    char buffer[65536];
    std::size_t n = 0;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    pclose(pipe);
    return out;
  }
  static WindowHandle foreground() { return platform_input()->foreground_window(); }

  static tw::testing::XDisplay* x_;
  static std::string dir_;
};

tw::testing::XDisplay* RealDesktop::x_ = nullptr;
std::string RealDesktop::dir_;

TEST_F(RealDesktop, WindowListAndActivation) {
  const Json a = xterm("tw-first", "sleep 600", "+100+100");
  const Json b = xterm("tw-second", "sleep 600", "+400+300");
  ASSERT_TRUE(a.is_object() && b.is_object());
  // Frame included, like GetWindowRect: the frame's corner is where -geometry put it.
  EXPECT_EQ(a["bounds"]["x"], 100);
  EXPECT_EQ(a["bounds"]["y"], 100);
  EXPECT_GT(a["bounds"]["width"].get<int>(), 300);
  EXPECT_FALSE(a["minimized"].get<bool>());

  // The window manager may still raise the newest window between two lists: the same list
  // twice in a row is the settled one.
  Json list;
  EXPECT_TRUE(wait_until([&] {
    list = data(call("window", {"list"}))["windows"];
    return data(call("app", {"list"}))["windows"] == list;
  }));
  for (std::size_t i = 0; i < list.size(); ++i) EXPECT_EQ(list[i]["index"], i);

  const std::string a_id = std::to_string(a["windowId"].get<WindowHandle>());
  const std::string b_id = std::to_string(b["windowId"].get<WindowHandle>());
  for (const auto& [id, pid] :
       {std::pair{a_id, a["pid"]}, std::pair{b_id, b["pid"]}, std::pair{a_id, a["pid"]}}) {
    const Json reply = call("window", {"activate", "--window_id", id, "--pid", pid.dump()});
    EXPECT_EQ(protocol::encode_json(data(reply)),
              R"({"outcome":"confirmed","windowId":)" + id + "}");
    EXPECT_EQ(std::to_string(foreground()), id);
    // The activated window is on top of the z-order.
    EXPECT_EQ(std::to_string(
                  data(call("window", {"list"}))["windows"][0]["windowId"].get<WindowHandle>()),
              id);
  }
  EXPECT_EQ(
      call("window", {"focus", "--window", b_id, "--pid", a["pid"].dump()})["error"]["message"],
      "The requested window is unavailable or no longer belongs to that process");

  // Minimized (by another client, as a user would): listed as such, restored by activation.
  Display* client = XOpenDisplay(nullptr);
  XIconifyWindow(client, static_cast<Window>(b["windowId"].get<WindowHandle>()),
                 DefaultScreen(client));
  XFlush(client);
  EXPECT_TRUE(
      wait_until([&] { return find_window("tw-second").value()["minimized"].get<bool>(); }));
  data(call("window", {"activate", "--window_id", b_id}));
  EXPECT_EQ(std::to_string(foreground()), b_id);
  EXPECT_FALSE(find_window("tw-second").value()["minimized"].get<bool>());
  XCloseDisplay(client);

  // The image name comes from the process.
  EXPECT_EQ(process_image_name(*platform_windows(), a["pid"].get<std::uint32_t>()), "xterm");
}

// The desktop's input, with the paste's settle delay lasting until `settled` holds.
class SettleUntil final : public InputApi {
 public:
  SettleUntil(InputApi& input, std::function<bool()> settled)
      : input_(input), settled_(std::move(settled)) {}
  WindowHandle foreground_window() override { return input_.foreground_window(); }
  SendInputResult send_input(std::span<const KeyboardInput> records) override {
    return input_.send_input(records);
  }
  VirtualScreen virtual_screen() override { return input_.virtual_screen(); }
  OsCall set_cursor_pos(std::int32_t x, std::int32_t y) override {
    return input_.set_cursor_pos(x, y);
  }
  void mouse_event(std::uint32_t flags, std::int32_t data) override {
    input_.mouse_event(flags, data);
  }
  void sleep_ms(int milliseconds) override {
    if (milliseconds != kPasteSettleDelayMs) return input_.sleep_ms(milliseconds);
    settled_now_ = wait_until(settled_, 30);
  }
  std::int64_t max_wheel_ticks() override { return input_.max_wheel_ticks(); }
  bool settled() const { return settled_now_; }

 private:
  InputApi& input_;
  std::function<bool()> settled_;
  bool settled_now_ = false;
};

TEST_F(RealDesktop, TypePressAndPasteIntoXterm) {
  const std::string typed = file("typed.txt");
  const Json w = xterm("tw-typing", "cat > " + typed, "+50+500");
  ASSERT_TRUE(w.is_object());
  const std::string id = std::to_string(w["windowId"].get<WindowHandle>());
  const std::string text =
      "Hello, World! \xC3\xA9\xE2\x82\xAC \xE2\x98\x83 \xF0\x9F\x98\x80 \xC3\x9F";
  EXPECT_EQ(protocol::encode_json(data(call("type", {"--window_id", id, "--text", text}))),
            R"({"characters":22,"outcome":"unverifiable","windowId":)" + id + "}");
  data(call("press", {"--key", "enter"}));
  EXPECT_TRUE(wait_until([&] { return read_file(typed) == text + "\n"; })) << read_file(typed);

  // Ctrl+C ends cat, and with it the xterm.
  EXPECT_EQ(data(call("press", {"--window_id", id, "--keys", "Ctrl+C"}))["keys"],
            Json({"Ctrl", "C"}));
  EXPECT_TRUE(wait_until([&] { return !find_window("tw-typing").has_value(); }));

  // Paste: xterm told to paste CLIPBOARD on Ctrl+V; the earlier clipboard text comes back. The
  // terminal is raw, so what xterm pastes reaches the file at once.
  const std::string pasted = file("pasted.txt");
  const Json p = xterm("tw-paste", "stty raw -echo; cat > " + pasted, "+50+500",
                       {"-xrm",
                        "XTerm*VT100.translations: #override Ctrl <Key>v: "
                        "insert-selection(CLIPBOARD)"});
  ASSERT_TRUE(p.is_object());
  const std::string pid = std::to_string(p["windowId"].get<WindowHandle>());
  data(call("clipboard", {"set", "--text", "earlier"}));
  // A loaded machine can take longer than the settle delay for xterm to ask for the clipboard,
  // so here the delay lasts until xterm has pasted.
  SettleUntil settle(*platform_input(), [&] { return read_file(pasted) == "pasted w\xC3\xB6rds"; });
  Desktop desktop{&platform_session(),  &settle, platform_windows(),
                  platform_clipboard(), nullptr, nullptr};
  const Json reply = dispatch_control_request(
      protocol::control_request("x", "paste",
                                {"--window_id", pid, "--text", "pasted w\xC3\xB6rds"}),
      desktop);
  EXPECT_EQ(protocol::encode_json(data(reply)),
            R"({"characters":12,"clipboardRestored":true,"outcome":"unverifiable","windowId":)" +
                pid + "}");
  EXPECT_TRUE(settle.settled()) << read_file(pasted);
  EXPECT_EQ(data(call("clipboard", {"get"}))["text"], "earlier");
}

// Another client that puts the keyboard into a state, as a user at the keyboard would.
class KeyboardState {
 public:
  KeyboardState() : display_(XOpenDisplay(nullptr)) {}
  ~KeyboardState() {
    for (const KeySym key : held_) XTestFakeKeyEvent(display_, code(key), False, CurrentTime);
    XkbLockModifiers(display_, XkbUseCoreKbd, 0xFF, 0);
    XkbLockGroup(display_, XkbUseCoreKbd, 0);
    XSync(display_, False);
    XCloseDisplay(display_);
  }
  void lock(unsigned mods) {
    XkbLockModifiers(display_, XkbUseCoreKbd, mods, mods);
    XSync(display_, False);
  }
  void hold(KeySym key) {
    XTestFakeKeyEvent(display_, code(key), True, CurrentTime);
    held_.push_back(key);
    XSync(display_, False);
  }
  // "locked L held H": the modifier masks in force.
  std::string state() {
    XkbStateRec s{};
    XkbGetState(display_, XkbUseCoreKbd, &s);
    return "locked " + std::to_string(s.locked_mods) + " held " + std::to_string(s.base_mods);
  }

 private:
  KeyCode code(KeySym key) { return XKeysymToKeycode(display_, key); }
  Display* display_;
  std::vector<KeySym> held_;
};

TEST_F(RealDesktop, TypingIgnoresLocksAndHeldModifiers) {
  const std::string typed = file("typed-state.txt");
  const Json w = xterm("tw-typing-state", "cat > " + typed, "+50+500");
  ASSERT_TRUE(w.is_object());
  const std::string id = std::to_string(w["windowId"].get<WindowHandle>());
  struct Case {
    const char* name;
    unsigned lock;
    std::vector<KeySym> hold;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"caps lock", LockMask, {}, "abc XYZ 123 \xC3\xA9"},
      {"held shift", 0, {XK_Shift_L}, "abc;1"},
      {"held ctrl", 0, {XK_Control_L}, "q"},
      {"caps lock and held shift and alt", LockMask, {XK_Shift_L, XK_Alt_L}, "aB1!;:"},
  };
  std::string expected;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KeyboardState keyboard;
    keyboard.lock(c.lock);
    for (const KeySym key : c.hold) keyboard.hold(key);
    const std::string before = keyboard.state();
    EXPECT_EQ(data(call("type", {"--window_id", id, "--text", c.text + "\r"}))["characters"],
              count_scalar_values(c.text) + 1);
    expected += c.text + "\n";
    EXPECT_TRUE(wait_until([&] { return read_file(typed) == expected; })) << read_file(typed);
    EXPECT_EQ(keyboard.state(), before);
  }

  // The browser road types its address the same way; Ctrl+L reaches cat as a form feed.
  KeyboardState keyboard;
  keyboard.lock(LockMask);
  const std::string url = "https://Example.test/a?B=1";
  EXPECT_EQ(data(call("browser", {"open", "--url", url, "--window_id", id}))["url"], url);
  expected += "\x0C" + url + "\n";
  EXPECT_TRUE(wait_until([&] { return read_file(typed) == expected; })) << read_file(typed);
  EXPECT_EQ(keyboard.state(), "locked " + std::to_string(LockMask) + " held 0");
}

TEST_F(RealDesktop, ControlCharactersArriveAsTyped) {
  const std::string typed = file("typed-controls.txt");
  // A raw terminal hands every byte to cat; BackSpace and Delete send their own characters.
  const Json w = xterm("tw-typing-controls", "stty raw -echo; cat > " + typed, "+50+500",
                       {"-xrm", "XTerm*ptyInitialErase: false", "-xrm",
                        "XTerm*backarrowKeyIsErase: false", "-xrm", "XTerm*deleteIsDEL: true"});
  ASSERT_TRUE(w.is_object());
  // The shell opens the file after stty: from then on no byte is read by a cooked terminal.
  ASSERT_TRUE(wait_until([&] { return access(typed.c_str(), F_OK) == 0; }));
  const std::string id = std::to_string(w["windowId"].get<WindowHandle>());
  std::string text = "A";
  for (char c = 0; c < 0x20; ++c) {
    if (c != 0x0A) text += c;  // LF types as Return, which a raw terminal reads as CR
  }
  text +=
      "\x7F"
      "Z";
  EXPECT_EQ(data(call("type", {"--window_id", id, "--text", text}))["characters"], text.size());
  EXPECT_TRUE(wait_until([&] { return read_file(typed) == text; })) << read_file(typed);
}

// A plain X client that records the pointer events it gets.
class PointerRecorder {
 public:
  PointerRecorder(int x, int y) : display_(XOpenDisplay(nullptr)) {
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.event_mask = ButtonPressMask | ButtonReleaseMask;
    window_ =
        XCreateWindow(display_, DefaultRootWindow(display_), x, y, 300, 300, 0, CopyFromParent,
                      InputOutput, CopyFromParent, CWOverrideRedirect | CWEventMask, &attributes);
    XMapRaised(display_, window_);
    XSync(display_, False);
  }
  ~PointerRecorder() { XCloseDisplay(display_); }

  // "press 1 at 350,360" for every event that has arrived within `count` events.
  std::vector<std::string> events(std::size_t count) {
    std::vector<std::string> seen;
    wait_until(
        [&] {
          while (XPending(display_) > 0) {
            XEvent e;
            XNextEvent(display_, &e);
            if (e.type != ButtonPress && e.type != ButtonRelease) continue;
            seen.push_back(std::string(e.type == ButtonPress ? "press " : "release ") +
                           std::to_string(e.xbutton.button) + " at " +
                           std::to_string(e.xbutton.x_root) + "," +
                           std::to_string(e.xbutton.y_root));
          }
          return seen.size() >= count;
        },
        5);
    return seen;
  }

  std::pair<int, int> pointer() {
    Window root, child;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    XQueryPointer(display_, DefaultRootWindow(display_), &root, &child, &rx, &ry, &wx, &wy, &mask);
    return {rx, ry};
  }

 private:
  Display* display_;
  Window window_ = None;
};

TEST_F(RealDesktop, PointerMoveClickDragScroll) {
  PointerRecorder recorder(1200, 600);
  EXPECT_EQ(data(call("move", {"--x", "1919", "--y", "0"}))["point"],
            (Json{{"x", 1919}, {"y", 0}}));
  EXPECT_EQ(recorder.pointer(), std::make_pair(1919, 0));
  EXPECT_EQ(call("move", {"--x", "1920", "--y", "0"})["error"]["message"],
            "Coordinates must be inside the current virtual desktop");

  data(call("click", {"--x", "1250", "--y", "660"}));
  data(call("click", {"--x", "1260", "--y", "670", "--button", "right"}));
  EXPECT_EQ(recorder.events(4),
            (std::vector<std::string>{"press 1 at 1250,660", "release 1 at 1250,660",
                                      "press 3 at 1260,670", "release 3 at 1260,670"}));
  data(call("drag", {"--from_x", "1210", "--from_y", "610", "--to_x", "1450", "--to_y", "850"}));
  EXPECT_EQ(recorder.events(2),
            (std::vector<std::string>{"press 1 at 1210,610", "release 1 at 1450,850"}));
  EXPECT_EQ(recorder.pointer(), std::make_pair(1450, 850));

  data(call("scroll", {"--ticks", "2", "--x", "1300", "--y", "700"}));
  EXPECT_EQ(data(call("scroll"))["ticks"], -3);  // where the cursor is
  EXPECT_EQ(recorder.events(10),
            (std::vector<std::string>{"press 4 at 1300,700", "release 4 at 1300,700",
                                      "press 4 at 1300,700", "release 4 at 1300,700",
                                      "press 5 at 1300,700", "release 5 at 1300,700",
                                      "press 5 at 1300,700", "release 5 at 1300,700",
                                      "press 5 at 1300,700", "release 5 at 1300,700"}));
}

TEST_F(RealDesktop, LargeScrollsStopAtTheLimitAndSayWhatWasScrolled) {
  PointerRecorder recorder(1200, 600);
  const std::int64_t limit = platform_input()->max_wheel_ticks();
  ASSERT_GT(limit, 10);
  for (const auto& [asked, button] : {std::pair{"100000", 4}, std::pair{"-17895697", 5}}) {
    SCOPED_TRACE(asked);
    EXPECT_EQ(data(call("scroll", {"--ticks", asked, "--x", "1300", "--y", "700"}))["ticks"],
              button == 4 ? limit : -limit);
    // A click after the scroll marks its end: exactly the reported notches came before it.
    data(call("click", {"--x", "1300", "--y", "700"}));
    const std::size_t total = 2 * static_cast<std::size_t>(limit) + 2;
    const auto events = recorder.events(total);
    ASSERT_EQ(events.size(), total);
    const std::string notch = " " + std::to_string(button) + " at 1300,700";
    EXPECT_EQ(std::count(events.begin(), events.end(), "press" + notch), limit);
    EXPECT_EQ(std::count(events.begin(), events.end(), "release" + notch), limit);
    EXPECT_EQ(events.back(), "release 1 at 1300,700");
  }
}

TEST_F(RealDesktop, WindowsWithEmptyHintsAreListed) {
  Display* client = XOpenDisplay(nullptr);
  const Window window =
      XCreateSimpleWindow(client, DefaultRootWindow(client), 700, 100, 200, 150, 0, 0, 0);
  XStoreName(client, window, "tw-empty-hints");
  for (const char* hint : {"_NET_WM_PID", "_NET_WM_STATE"}) {
    XChangeProperty(client, window, XInternAtom(client, hint, False), XA_CARDINAL, 32,
                    PropModeReplace, nullptr, 0);
  }
  XMapWindow(client, window);
  XSync(client, False);
  std::optional<Json> listed;
  EXPECT_TRUE(wait_until([&] { return (listed = find_window("tw-empty-hints")).has_value(); }));
  if (listed) {
    // No pid in the hint: the server names the owner (this process).
    EXPECT_EQ((*listed)["pid"], getpid());
    EXPECT_FALSE((*listed)["minimized"].get<bool>());
  }
  XCloseDisplay(client);
}

TEST_F(RealDesktop, ClipboardRoundTripsWithXclip) {
  const std::string small = "clip \xC3\xBCn\xC3\xAF \xF0\x9F\x98\x80 end";
  std::string large;
  while (large.size() < 700 * 1024)
    large += "line of text \xE2\x82\xAC " + std::to_string(large.size()) + "\n";
  for (const std::string& text : {small, large}) {
    SCOPED_TRACE(text.size());
    // Set by us, read by xclip (INCR for the large one).
    data(call("clipboard", {"set", "--text", text}));
    EXPECT_EQ(run("xclip -selection clipboard -o"), text);
    EXPECT_EQ(run("xclip -selection clipboard -o -target STRING").size() > 0, true);
    // Set by xclip, read by us.
    const std::string source = file("clip.txt");
    std::ofstream(source, std::ios::binary) << text << "!";
    x_->spawn({"xclip", "-quiet", "-selection", "clipboard", "-i", source});
    EXPECT_TRUE(wait_until([&] {
      const Json r = call("clipboard", {"get"});
      return r["success"].get<bool>() && r["data"]["text"] == text + "!";
    }));
  }
  // Our own text, read back without a round trip through another client.
  EXPECT_EQ(protocol::encode_json(data(call("clipboard", {"write", "a", "b"}))),
            R"({"characters":3,"outcome":"confirmed"})");
  EXPECT_EQ(data(call("clipboard", {"read"}))["text"], "a b");
  EXPECT_EQ(run("xclip -selection clipboard -o -target TARGETS"), "TARGETS\nUTF8_STRING\nSTRING\n");
}

// The exit road stops the thread that serves our text; a later write starts another.
TEST_F(RealDesktop, ClipboardOwnerStopsAndStartsAgain) {
  data(call("clipboard", {"set", "--text", "before the stop"}));
  EXPECT_TRUE(platform_clipboard()
                  ->stop_background(std::chrono::steady_clock::now() + std::chrono::seconds(30))
                  .empty());
  data(call("clipboard", {"set", "--text", "after the stop"}));
  EXPECT_EQ(run("xclip -selection clipboard -o"), "after the stop");
}

TEST_F(RealDesktop, SurvivesAServerThatWentAway) {
  const std::string home = std::getenv("DISPLAY");
  tw::testing::XDisplay other(/*window_manager=*/false);
  EXPECT_TRUE(call("window", {"list"})["success"].get<bool>());
  data(call("clipboard", {"set", "--text", "on the other server"}));
  other.stop();
  const Json gone = call("window", {"list"});
  EXPECT_EQ(gone["error"]["message"], windows_control_error(x11::kNoDisplayError).message);
  setenv("DISPLAY", home.c_str(), 1);
  EXPECT_TRUE(call("window", {"list"})["success"].get<bool>());
  data(call("clipboard", {"set", "--text", "back home"}));
  EXPECT_EQ(run("xclip -selection clipboard -o"), "back home");
}

}  // namespace
}  // namespace tw::control
