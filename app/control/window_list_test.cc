/*
 * Drives the window commands through FakeDesktop::call and compares either the encoded data of
 * each reply or its error message; activate_exact_window and the process and list helpers are
 * called directly against the fakes. desktop_with_two_windows sets the common starting state, and
 * FakeWindows fixes the control thread at 1. The activation tests read the FakeInput log, which
 * the window fake and the input fake both write, so one vector pins down the order of the restore,
 * attach, raise, foreground, detach and nudge steps.
 */
#include <gtest/gtest.h>

#include "app/control/capture_fake.h"
#include "app/control/desktop_fake.h"
#include "app/control/window_list_api.h"

namespace tw::control {
namespace {

using testing::FakeDesktop;
using testing::FakeWindow;
using testing::FakeWindows;
using testing::message_of;

// Thread 1 is the control thread; the foreground window 0x100 belongs to thread 10.
void desktop_with_two_windows(FakeDesktop& fake) {
  // The commands name windows in decimal: 0x100 is 256 and 0x200 is 512. The second window has pid
  // 60 and thread 20.
  fake.windows.windows = {
      {0x100, u"front", {0, 0, 800, 600}, 50, 10},
      {0x200, u"back", {-100, -50, 300, 250}, 60, 20},
  };
  fake.input.foreground = 0x100;
}

TEST(WindowList, KeepsVisibleTitledWindowsWithAnAreaInZOrder) {
  FakeDesktop fake;
  FakeWindow hidden{0x11, u"hidden", {0, 0, 5, 5}, 1, 1, false};
  FakeWindow untitled{0x12, u"", {0, 0, 5, 5}, 1, 1};
  FakeWindow no_copy{0x13, u"x", {0, 0, 5, 5}, 1, 1};
  no_copy.text_copy_fails = true;
  FakeWindow rect_error{0x14, u"gone", {0, 0, 5, 5}, 1, 1};
  rect_error.rect_error = 1400;
  FakeWindow rect_zero_error{0x15, u"zero", {0, 0, 5, 5}, 1, 1};
  // A failed rect query drops the window even when its last error is 0.
  rect_zero_error.rect_error = 0;
  // Right equals left, so the width is 0 and the window is dropped although its title and its rect
  // query are fine.
  FakeWindow empty_rect{0x16, u"flat", {10, 10, 10, 20}, 1, 1};
  // Kept although minimized: its bounds come out as width -31840 - (-32000) = 160 and height 28,
  // with minimized true.
  FakeWindow minimized{0x17, u"min", {-32000, -32000, -31840, -31972}, 7, 7};
  minimized.iconic = true;
  // The lone high surrogate has no UTF-8 form, so the title carries U+FFFD in its place. The
  // largest 32-bit pid is written unsigned, and right 11 and bottom 22 become width 10 and height
  // 20.
  fake.windows.windows = {{0x10, u"top \xD800 lone", {1, 2, 11, 22}, 4294967295u, 3},
                          hidden,
                          untitled,
                          no_copy,
                          rect_error,
                          rect_zero_error,
                          empty_rect,
                          minimized,
                          {0x18, u"last", {0, 0, 1, 1}, 9, 9}};
  // The unknown option raises no error. index counts only the windows listed, so the last window
  // gets index 2 and windowId 24 (0x18).
  const Json reply = fake.call("window", {"list", "--ignored", "1"});
  EXPECT_EQ(protocol::encode_json(reply["data"]),
            R"({"windows":[)"
            R"({"bounds":{"height":20,"width":10,"x":1,"y":2},"index":0,"minimized":false,)"
            R"("pid":4294967295,"title":"top )"
            "\xEF\xBF\xBD"
            R"( lone","windowId":16},)"
            R"({"bounds":{"height":28,"width":160,"x":-32000,"y":-32000},"index":1,)"
            R"("minimized":true,"pid":7,"title":"min","windowId":23},)"
            R"({"bounds":{"height":1,"width":1,"x":0,"y":0},"index":2,"minimized":false,)"
            R"("pid":9,"title":"last","windowId":24}]})");
  // `app list` answers the same, and neither applies the session guard.
  fake.session = testing::FakeSession(false);
  EXPECT_EQ(fake.call("app", {"list"})["data"], reply["data"]);
}

TEST(WindowList, EnumerationFailure) {
  FakeDesktop fake;
  fake.windows.windows = {{0x10, u"a", {0, 0, 5, 5}, 1, 1}};
  fake.windows.enum_call = {false, 0};  // no last error: the windows collected count
  EXPECT_EQ(fake.call("window", {"list"})["data"]["windows"].size(), 1u);
  fake.windows.enum_call = {false, 5};
  const Json reply = fake.call("window", {"list"});
  // A nonzero last error turns the listing into an error reply built from that code.
  EXPECT_EQ(message_of(reply), windows_control_error(5).message);
  EXPECT_EQ(reply["error"]["code"], "WINDOWS_CONTROL_ERROR");
}

TEST(WindowActivate, SelectionAndItsFailures) {
  const std::string unavailable =
      "The requested window is unavailable or no longer belongs to that process";
  // Each case pairs the window arguments with the expected data or error message. focus and
  // --window are accepted in place of activate and --window_id. A pid that does not own the window
  // fails as unavailable, a fractional pid does not stop the activation, and -1 or 2^32 are
  // rejected as out of range.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"activate", "--window_id", "512"}, R"({"outcome":"confirmed","windowId":512})"},
      {{"focus", "--window", "512", "--pid", "60"}, R"({"outcome":"confirmed","windowId":512})"},
      {{"activate", "--window_id", "512", "--pid", "50"}, unavailable},
      {{"activate", "--window_id", "512", "--pid", "1.5"},
       R"({"outcome":"confirmed","windowId":512})"},
      {{"activate", "--window_id", "512", "--pid", "-1"},
       "Process ID is outside the supported range"},
      {{"activate", "--window_id", "512", "--pid", "4294967296"},
       "Process ID is outside the supported range"},
      // The top of the range is a filter like any other: window 0x300 belongs to that pid.
      {{"activate", "--window_id", "768", "--pid", "4294967295"},
       R"({"outcome":"confirmed","windowId":768})"},
      {{"activate", "--window_id", "512", "--pid", "4294967295"}, unavailable},
      {{"activate", "--window_id", "513"}, unavailable},
      {{"focus", "--window", "notepad"}, "Missing required --window-id option"},
      {{"activate"}, "Missing required --window-id option"},
  };
  for (const auto& [arguments, result] : cases) {
    SCOPED_TRACE(protocol::encode_json(arguments));
    FakeDesktop fake;
    desktop_with_two_windows(fake);
    // 0x300 (768) has the largest 32-bit pid, so a filter at the top of the range has a window to
    // match.
    fake.windows.windows.push_back({0x300, u"highest pid", {0, 0, 10, 10}, 4294967295u, 30});
    const Json reply = fake.call("window", arguments);
    EXPECT_EQ(reply["success"] ? protocol::encode_json(reply["data"]) : message_of(reply), result);
  }
  FakeDesktop fake;
  desktop_with_two_windows(fake);
  fake.windows.windows[1].visible = false;  // not listed, so never resolved
  EXPECT_EQ(message_of(fake.call("window", {"activate", "--window_id", "512"})), unavailable);
  // Unlike the list commands, activation checks the session, so even the foreground window 0x100
  // is refused while the session is disconnected.
  fake.session = testing::FakeSession(false);
  EXPECT_EQ(message_of(fake.call("window", {"activate", "--window_id", "256"})),
            kSessionDisconnectedMessage);
}

// A handle with its top bit set, as a sign-extended HWND is: the list, the activation, the
// capture and the keyboard commands all write it as the same signed number, which names the
// window again.
TEST(WindowId, IsOneSignedNumberInEveryReply) {
  FakeDesktop fake;
  testing::FakeCapture capture;
  fake.desktop.capture = &capture;
  // Read as a signed 64-bit number, 0xFFFFFFFFFFFF0010 is 2^64 - 65520, which gives -65520.
  fake.windows.windows = {{0xFFFFFFFFFFFF0010u, u"high", {0, 0, 4, 3}, 50, 10}};
  // Making it the foreground lets type, press and paste, which take no window argument, report it
  // as their windowId.
  fake.input.foreground = 0xFFFFFFFFFFFF0010u;
  const Json listed = fake.call("window", {"list"})["data"]["windows"][0]["windowId"];
  EXPECT_EQ(protocol::encode_json(listed), "-65520");
  for (const auto& [command, arguments] :
       std::vector<std::pair<std::string, std::vector<std::string>>>{
           {"window", {"activate", "--window_id", "-65520"}},
           {"see", {"--window_id", "-65520"}},
           {"type", {"--text", "a"}},
           {"press", {"--key", "a"}},
           {"paste", {"--text", "a"}}}) {
    SCOPED_TRACE(command);
    const Json reply = fake.call(command, arguments);
    ASSERT_TRUE(reply["success"].get<bool>()) << protocol::encode_json(reply);
    EXPECT_EQ(protocol::encode_json(reply["data"]["windowId"]), "-65520");
  }
}

TEST(WindowActivate, Sequence) {
  struct Case {
    const char* name;
    FakeWindows::Foreground policy;
    bool minimized;
    std::uint32_t target_thread;
    std::string result;
    std::vector<std::string> log;
  };
  // This thread is 1 and the foreground's thread is 10. The target's thread is attached only when
  // it differs from both, and each attach is undone in the same order after set_foreground. After
  // a first refusal the nudge is sent (send 2 inserted 2) and set_foreground is tried once more; a
  // second refusal ends with the error message.
  const std::vector<Case> cases = {
      {"attach both threads, detach in the same order",
       FakeWindows::Foreground::kAccept,
       false,
       20,
       "ok",
       {"attach 1 10", "attach 1 20", "top 512", "set_foreground 512", "detach 1 10",
        "detach 1 20"}},
      {"a minimized window is restored first; a shared thread is attached once",
       FakeWindows::Foreground::kAccept,
       true,
       10,
       "ok",
       {"restore 512", "attach 1 10", "top 512", "set_foreground 512", "detach 1 10"}},
      {"this thread is never attached",
       FakeWindows::Foreground::kAccept,
       false,
       1,
       "ok",
       {"attach 1 10", "top 512", "set_foreground 512", "detach 1 10"}},
      {"the nudge unlocks the foreground",
       FakeWindows::Foreground::kAfterNudge,
       false,
       20,
       "ok",
       {"attach 1 10", "attach 1 20", "top 512", "set_foreground 512", "detach 1 10", "detach 1 20",
        "send 2 inserted 2", "set_foreground 512"}},
      {"refused",
       FakeWindows::Foreground::kRefuse,
       false,
       20,
       "Windows refused to activate the exact target window",
       {"attach 1 10", "attach 1 20", "top 512", "set_foreground 512", "detach 1 10", "detach 1 20",
        "send 2 inserted 2", "set_foreground 512"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDesktop fake;
    desktop_with_two_windows(fake);
    fake.windows.foreground_policy = c.policy;
    fake.windows.windows[1].iconic = c.minimized;
    fake.windows.windows[1].thread = c.target_thread;
    // The last argument repeats the minimized flag given to the window, and the minimized case is
    // the one whose log begins with restore.
    auto done = activate_exact_window(fake.desktop, 0x200, c.minimized);
    EXPECT_EQ(done ? "ok" : done.error().message, c.result);
    EXPECT_EQ(fake.input.log, c.log);
  }
  // The nudge is two VK_NONAME records without the foreground check.
  FakeDesktop fake;
  desktop_with_two_windows(fake);
  fake.windows.foreground_policy = FakeWindows::Foreground::kAfterNudge;
  ASSERT_TRUE(activate_exact_window(fake.desktop, 0x200, false).ok());
  EXPECT_EQ(fake.input.inserted,
            (std::vector<KeyboardInput>{{0xFC, 0, 0}, {0xFC, 0, kKeyEventKeyUp}}));
  // The whole nudged activation reads the foreground exactly three times.
  EXPECT_EQ(fake.input.foreground_reads, 3);
}

TEST(WindowActivate, AlreadyForegroundAndUndeliveredNudge) {
  FakeDesktop fake;
  desktop_with_two_windows(fake);
  fake.windows.foreground_policy = FakeWindows::Foreground::kRefuse;
  // 0x100 is already the foreground, so the activation succeeds under kRefuse without sending any
  // input.
  ASSERT_TRUE(activate_exact_window(fake.desktop, 0x100, false).ok());
  EXPECT_TRUE(fake.input.send_sizes.empty());

  // Each of the three scripted sends inserts nothing, and the error reports 0 of 2 events after 3
  // attempts; rfind at position 0 checks only how the message starts.
  fake.input.insert_script = {0, 0, 0};
  auto done = activate_exact_window(fake.desktop, 0x200, false);
  ASSERT_FALSE(done.ok());
  EXPECT_EQ(done.error().message.rfind("Windows inserted 0 of 2 input events after 3 attempts", 0),
            0u);
}

TEST(WindowQueries, ImageNamesProcessesAndNewWindows) {
  FakeDesktop fake;
  auto& w = fake.windows;
  // process_image_name takes the part after the last backslash or slash. A path ending in a
  // separator gives an empty name, and a pid without an image gives nothing.
  w.images = {{50, u"C:\\Windows\\notepad.exe"}, {60, u"/usr/bin/xterm"}, {70, u"C:\\dir\\"}};
  EXPECT_EQ(process_image_name(w, 50), "notepad.exe");
  EXPECT_EQ(process_image_name(w, 60), "xterm");
  EXPECT_EQ(process_image_name(w, 70), "");
  EXPECT_EQ(process_image_name(w, 80), std::nullopt);

  const WindowList list = {{"a", 1, {}, 80, false},
                           {"b", 2, {}, 50, false},
                           {"c", 3, {}, 60, false},
                           {"d", 4, {}, 50, true}};
  // Names match without regard to case but otherwise exactly, so notepad and a trailing space both
  // fail. Of the two pid 50 windows, the first in list order, handle 2, is returned.
  EXPECT_EQ(find_window_by_image_name(w, list, "NOTEPAD.EXE")->handle, 2u);
  EXPECT_FALSE(find_window_by_image_name(w, list, "notepad").has_value());
  EXPECT_FALSE(find_window_by_image_name(w, list, "notepad.exe ").has_value());

  const auto handles = [](const WindowList& l) {
    std::vector<WindowHandle> out;
    for (const auto& r : l) out.push_back(r.handle);
    return out;
  };
  EXPECT_EQ(handles(windows_of_process(list, 50)), (std::vector<WindowHandle>{2, 4}));
  // filter_new_windows keeps each window of the given pid plus each window whose handle is not in
  // the known set. With an empty set all four stay; with {1, 2, 3} only 2 (pid 50) and 4 (new)
  // remain.
  EXPECT_EQ(handles(filter_new_windows(list, 50, {})), (std::vector<WindowHandle>{1, 2, 3, 4}));
  EXPECT_EQ(handles(filter_new_windows(list, 50, {1, 2, 3})), (std::vector<WindowHandle>{2, 4}));
  // A launch result lists its windows in the list format but without an index.
  EXPECT_EQ(protocol::encode_json(launch_result(50, true, windows_of_process(list, 60))),
            R"({"launched":true,"pid":50,"windows":[)"
            R"({"bounds":{"height":0,"width":0,"x":0,"y":0},"minimized":false,"pid":60,)"
            R"("title":"c","windowId":3}]})");
}

}  // namespace
}  // namespace tw::control
