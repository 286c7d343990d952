#include <gtest/gtest.h>

#include "app/control/desktop_fake.h"
#include "app/control/dispatch.h"
#include "app/control/input_api.h"

namespace tw::control {
namespace {

using testing::FakeDesktop;
using testing::FakeInput;
using testing::message_of;
using namespace std::string_literals;

constexpr WindowHandle kTarget = 0x501;

std::vector<KeyboardInput> unicode_records(std::size_t units) {
  std::vector<KeyboardInput> records;
  for (std::size_t i = 0; i < units; ++i) {
    records.push_back({0, static_cast<std::uint16_t>('a' + i % 26), kKeyEventUnicode});
    records.push_back(
        {0, static_cast<std::uint16_t>('a' + i % 26), kKeyEventUnicode | kKeyEventKeyUp});
  }
  return records;
}

const char* const kRefusedTail =
    " attempts (Win32 error 5). SendInput may be blocked by another input thread or UIPI; Windows "
    "does not reliably report which condition caused the refusal";

TEST(SendInputEvents, ChunksRetriesAndFailureTexts) {
  struct Case {
    const char* name;
    std::size_t records;
    std::deque<std::uint32_t> script;
    std::vector<std::size_t> sizes;  // records offered per call
    std::vector<int> sleeps;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"empty list: no call", 0, {}, {}, {}, "ok"},
      {"100 records in chunks of 32", 100, {}, {32, 32, 32, 4}, {}, "ok"},
      {"a partial insert finishes its chunk before the next", 40, {10}, {32, 22, 8}, {}, "ok"},
      {"two refusals then success", 4, {0, 0}, {4, 4, 4}, {10, 10}, "ok"},
      {"three refusals",
       5,
       {0, 0, 0},
       {5, 5, 5},
       {10, 10},
       std::string("Windows inserted 0 of 5 input events after 3") + kRefusedTail},
      {"progress resets the count",
       6,
       {0, 0, 2, 0, 0, 0},
       {6, 6, 6, 4, 4, 4},
       {10, 10, 10, 10},
       std::string("Windows inserted 2 of 6 input events after 3") + kRefusedTail},
      {"refused in the second chunk",
       40,
       {32, 0, 0, 0},
       {32, 8, 8, 8},
       {10, 10},
       std::string("Windows inserted 32 of 40 input events after 3") + kRefusedTail},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeInput input;
    input.foreground = kTarget;
    input.insert_script = c.script;
    const auto records = unicode_records(c.records / 2);
    auto sent = send_input_events(input, std::span(records).first(c.records), true, kTarget);
    EXPECT_EQ(sent ? "ok" : sent.error().message, c.message);
    EXPECT_EQ(input.send_sizes, c.sizes);
    EXPECT_EQ(input.sleeps, c.sleeps);
    // The foreground is checked before every call, retries included.
    EXPECT_EQ(input.foreground_reads, static_cast<int>(c.sizes.size()));
  }
}

TEST(SendInputEvents, LostForegroundStopsBeforeTheNextCall) {
  FakeDesktop fake;
  fake.input.foreground = kTarget;
  fake.input.lose_foreground_after = 32;
  fake.input.lost_to = 0x777;
  const std::string text(100, 'x');
  const Json reply = fake.call("type", {"--text", text});
  EXPECT_EQ(message_of(reply),
            "The target window lost foreground focus after 32 of 200 input events; no further "
            "input was sent");
  EXPECT_EQ(reply["error"]["code"], "WINDOWS_CONTROL_ERROR");
  EXPECT_EQ(fake.input.send_sizes, (std::vector<std::size_t>{32}));
}

TEST(SendInputEvents, WithoutTheCheckTheForegroundIsNotRead) {
  FakeInput input;
  const auto records = unicode_records(20);
  EXPECT_TRUE(send_input_events(input, records, false, kTarget).ok());
  EXPECT_EQ(input.foreground_reads, 0);
  EXPECT_EQ(input.inserted, records);
}

TEST(SendInputEvents, HeldKeysAreReleasedAfterAFailure) {
  // Ctrl and Shift went down, then the foreground moved: both come back up, last pressed first.
  FakeDesktop fake;
  fake.input.foreground = kTarget;
  fake.input.insert_script = {2};
  fake.input.lose_foreground_after = 2;
  fake.input.lost_to = 0x777;
  const Json reply = fake.call("press", {"--key", "ctrl+shift+t"});
  EXPECT_EQ(message_of(reply),
            "The target window lost foreground focus after 2 of 6 input events; no further input "
            "was sent");
  const std::vector<KeyboardInput> expected = {
      {0x11, 0, 0}, {0xA0, 0, 0}, {0xA0, 0, kKeyEventKeyUp}, {0x11, 0, kKeyEventKeyUp}};
  EXPECT_EQ(fake.input.inserted, expected);
}

TEST(CheckScreenCoordinates, EdgesRangesAndNegativeOrigins) {
  struct Case {
    std::int64_t x, y;
    std::string message;
  };
  const std::string off = "Coordinates must be inside the current virtual desktop";
  const std::vector<Case> cases = {
      {-1920, -200, "ok"},
      {1919, 879, "ok"},
      {1920, 0, off},
      {0, 880, off},
      {-1921, 0, off},
      {0, -201, off},
      {-5, -5, "ok"},
      {1LL << 31, 1LL << 40, "X coordinate is outside the supported range"},
      {0, -(1LL << 31) - 1, "Y coordinate is outside the supported range"},
  };
  FakeInput input;
  input.screen = {-1920, -200, 3840, 1080};
  for (const auto& c : cases) {
    auto point = check_screen_coordinates(input, c.x, c.y);
    EXPECT_EQ(point ? "ok" : point.error().message, c.message) << c.x << "," << c.y;
  }
  // Right and bottom edges saturate instead of wrapping.
  input.screen = {2'147'483'000, 0, 2'000, 10};
  EXPECT_TRUE(check_screen_coordinates(input, 2'147'483'600, 5).ok());
}

struct HandlerCase {
  const char* command;
  std::vector<std::string> arguments;
  std::string result;  // the data as JSON, or the error message
  std::vector<std::string> log;
};

void run_cases(const std::vector<HandlerCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + protocol::encode_json(c.arguments));
    FakeDesktop fake;
    fake.input.foreground = kTarget;
    const Json reply = fake.call(c.command, c.arguments);
    EXPECT_EQ(reply["success"] ? protocol::encode_json(reply["data"]) : message_of(reply),
              c.result);
    EXPECT_EQ(fake.input.log, c.log);
  }
}

TEST(PointerHandlers, ResultsOptionPrecedenceAndCalls) {
  const std::string wheel = std::to_string(kMouseWheel);
  run_cases({
      {"move",
       {"--x", "5", "--y", "6"},
       R"({"outcome":"confirmed","point":{"x":5,"y":6}})",
       {"cursor 5,6"}},
      {"move", {"--y", "6"}, "Missing required --x option", {}},
      {"move",
       {"--x", "5", "--y", "1080"},
       "Coordinates must be inside the current virtual desktop",
       {}},
      {"click",
       {"--x", "1", "--y", "2"},
       R"({"button":"left","outcome":"unverifiable","point":{"x":1,"y":2}})",
       {"cursor 1,2", "mouse 2 0", "mouse 4 0"}},
      {"click",
       {"--x", "1", "--y", "2", "--button", "right"},
       R"({"button":"right","outcome":"unverifiable","point":{"x":1,"y":2}})",
       {"cursor 1,2", "mouse 8 0", "mouse 16 0"}},
      {"click", {"--x", "1", "--y", "2", "--button", "Right"}, "Button must be left or right", {}},
      {"click",
       {"--x", "1", "--y", "2", "--button", "true"},
       R"({"button":"left","outcome":"unverifiable","point":{"x":1,"y":2}})",
       {"cursor 1,2", "mouse 2 0", "mouse 4 0"}},
      {"drag",
       {"--from_x", "1", "--x", "9", "--y", "2", "--to_x", "3", "--end_y", "4"},
       R"({"from":{"x":1,"y":2},"outcome":"unverifiable","to":{"x":3,"y":4}})",
       {"cursor 1,2", "mouse 2 0", "cursor 3,4", "mouse 4 0"}},
      {"drag",
       {"--start_x", "abc", "--x", "10", "--y", "2", "--end_x", "3", "--end_y", "4"},
       R"({"from":{"x":10,"y":2},"outcome":"unverifiable","to":{"x":3,"y":4}})",
       {"cursor 10,2", "mouse 2 0", "cursor 3,4", "mouse 4 0"}},
      {"drag", {"--x", "1"}, "Missing required --start-y option", {}},
      {"drag", {"--x", "1", "--y", "1", "--end_x", "2"}, "Missing required --end-y option", {}},
      {"scroll", {}, R"({"outcome":"unverifiable","ticks":-3})", {"mouse " + wheel + " -360"}},
      {"scroll",
       {"--x", "5"},
       R"({"outcome":"unverifiable","ticks":-3})",
       {"mouse " + wheel + " -360"}},
      {"scroll",
       {"--delta", "2", "--x", "5", "--y", "7"},
       R"({"outcome":"unverifiable","ticks":2})",
       {"cursor 5,7", "mouse " + wheel + " 240"}},
      {"scroll",
       {"--ticks", "x", "--delta_y", "0", "--delta", "4"},
       R"({"outcome":"unverifiable","ticks":0})",
       {"mouse " + wheel + " 0"}},
      {"scroll",
       {"--ticks", "17895697"},
       R"({"outcome":"unverifiable","ticks":17895697})",
       {"mouse " + wheel + " 2147483640"}},
      {"scroll", {"--ticks", "-17895698"}, "Scroll amount is outside the supported range", {}},
      {"scroll", {"--ticks", "4294967296"}, "Scroll amount is outside the supported range", {}},
  });
}

TEST(PointerHandlers, ScrollBeyondThePlatformLimitStopsThereAndSaysSo) {
  const std::string wheel = std::to_string(kMouseWheel);
  struct Case {
    const char* ticks;
    std::string result;
    std::vector<std::string> log;
  };
  for (const Case& c : std::vector<Case>{
           {"100000", R"({"outcome":"unverifiable","ticks":500})", {"mouse " + wheel + " 60000"}},
           {"-17895697",
            R"({"outcome":"unverifiable","ticks":-500})",
            {"mouse " + wheel + " -60000"}},
           {"-500", R"({"outcome":"unverifiable","ticks":-500})", {"mouse " + wheel + " -60000"}},
           {"17895698", "Scroll amount is outside the supported range", {}},
       }) {
    SCOPED_TRACE(c.ticks);
    FakeDesktop fake;
    fake.input.wheel_limit = 500;
    const Json reply = fake.call("scroll", {"--ticks", c.ticks});
    EXPECT_EQ(
        reply["success"].get<bool>() ? protocol::encode_json(reply["data"]) : message_of(reply),
        c.result);
    EXPECT_EQ(fake.input.log, c.log);
  }
}

TEST(PointerHandlers, FailedSetCursorPos) {
  // The first placement fails: no button event. The drag's second fails: the button comes up.
  const std::string text = windows_control_error(1400).message;
  for (const auto& [failing, log] : std::vector<std::pair<int, std::vector<std::string>>>{
           {0, {"cursor 1,2"}}, {1, {"cursor 1,2", "mouse 2 0", "cursor 3,4", "mouse 4 0"}}}) {
    FakeDesktop fake;
    fake.input.failing_cursor_calls = {failing};
    const Json reply = fake.call("drag", {"--x", "1", "--y", "2", "--end_x", "3", "--end_y", "4"});
    EXPECT_EQ(message_of(reply), text);
    EXPECT_EQ(fake.input.log, log);
  }
  FakeDesktop fake;
  fake.input.failing_cursor_calls = {0};
  EXPECT_EQ(message_of(fake.call("click", {"--x", "1", "--y", "2"})), text);
  EXPECT_EQ(fake.input.log, (std::vector<std::string>{"cursor 1,2"}));
}

TEST(KeyboardHandlers, RecordsResultsAndTexts) {
  FakeDesktop fake;
  fake.input.foreground = kTarget;
  Json reply = fake.call("type", {"--text",
                                  "a\xF0\x9F\x98\x80"
                                  "b"});
  EXPECT_EQ(protocol::encode_json(reply["data"]),
            R"({"characters":3,"outcome":"unverifiable","windowId":1281})");
  const std::vector<KeyboardInput> typed = {{0, 'a', 4},    {0, 'a', 6},    {0, 0xD83D, 4},
                                            {0, 0xD83D, 6}, {0, 0xDE00, 4}, {0, 0xDE00, 6},
                                            {0, 'b', 4},    {0, 'b', 6}};
  EXPECT_EQ(fake.input.inserted, typed);

  struct Case {
    const char* command;
    std::vector<std::string> arguments;
    std::string result;
    std::vector<KeyboardInput> records;
  };
  const std::vector<Case> cases = {
      {"type", {"--text", ""}, R"({"characters":0,"outcome":"unverifiable","windowId":1281})", {}},
      {"type", {"--text", "42"}, "Type requires text", {}},
      {"type",
       {"hello", "world"},
       R"({"characters":11,"outcome":"unverifiable","windowId":1281})",
       {}},
      {"press",
       {"--key", "ctrl+shift+t"},
       R"({"keys":["ctrl","shift","t"],"outcome":"unverifiable","windowId":1281})",
       {{0x11, 0, 0}, {0xA0, 0, 0}, {0x54, 0, 0}, {0x54, 0, 2}, {0xA0, 0, 2}, {0x11, 0, 2}}},
      {"press",
       {"--keys", "Ctrl+C"},
       R"({"keys":["Ctrl","C"],"outcome":"unverifiable","windowId":1281})",
       {{0x11, 0, 0}, {0x43, 0, 0}, {0x43, 0, 2}, {0x11, 0, 2}}},
      {"press", {"--key", "5"}, "Press requires at least one key", {}},
      {"press", {"--key", "ctrl+"}, "Unsupported key name", {}},
      {"press", {"ctrl+c"}, "Unsupported key name", {}},
      {"press",
       {"ctrl", "c"},
       R"({"keys":["ctrl","c"],"outcome":"unverifiable","windowId":1281})",
       {{0x11, 0, 0}, {0x43, 0, 0}, {0x43, 0, 2}, {0x11, 0, 2}}},
      {"press",
       {"--key", "enter", "--keys", "tab"},
       R"({"keys":["enter"],"outcome":"unverifiable","windowId":1281})",
       {{0x0D, 0, 0}, {0x0D, 0, 2}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(protocol::encode_json(c.arguments));
    FakeDesktop f;
    f.input.foreground = kTarget;
    const Json r = f.call(c.command, c.arguments);
    EXPECT_EQ(r["success"] ? protocol::encode_json(r["data"]) : message_of(r), c.result);
    if (!c.records.empty()) {
      EXPECT_EQ(f.input.inserted, c.records);
    }
    if (c.arguments == std::vector<std::string>{"--text", ""}) {
      EXPECT_EQ(f.input.foreground_reads, 1);  // the target only: no check before a call
    }
  }
}

TEST(KeyboardHandlers, TargetWindowSelection) {
  // No foreground window.
  FakeDesktop fake;
  EXPECT_EQ(message_of(fake.call("press", {"enter"})),
            "Windows has no foreground window for keyboard input");
  // A named window that no longer exists: no input at all, before the text is even checked.
  EXPECT_EQ(message_of(fake.call("type", {"--window_id", "99"})),
            "The requested window is unavailable or no longer belongs to that process");
  EXPECT_TRUE(fake.input.send_sizes.empty());
  // A named window is activated first and becomes the target.
  fake.windows.windows = {{0x900, u"editor", {0, 0, 10, 10}, 42, 7}};
  const Json reply = fake.call("press", {"--window", "2304", "--key", "a"});
  EXPECT_EQ(reply["data"]["windowId"], 0x900);
  EXPECT_EQ(fake.input.foreground, 0x900u);
}

TEST(KeyboardHandlers, DisconnectedSessionRefusesEveryHandler) {
  for (const char* command : {"move", "click", "drag", "scroll", "type", "press", "paste"}) {
    FakeDesktop fake;
    fake.session = testing::FakeSession(false);
    const Json reply = fake.call(command, {"--x", "1", "--y", "1", "--text", "a"});
    EXPECT_EQ(message_of(reply), kSessionDisconnectedMessage) << command;
    EXPECT_TRUE(fake.input.log.empty()) << command;
  }
}

TEST(ParseKeyName, Table) {
  const std::vector<std::pair<std::string, int>> cases = {
      {"a", 0x41},       {"Z", 0x5A},      {"0", 0x30},      {"9", 0x39},      {"backspace", 0x08},
      {"tab", 0x09},     {"Enter", 0x0D},  {"return", 0x0D}, {"CTRL", 0x11},   {"control", 0x11},
      {"esc", 0x1B},     {"escape", 0x1B}, {"space", 0x20},  {"pageup", 0x21}, {"pagedown", 0x22},
      {"end", 0x23},     {"home", 0x24},   {"left", 0x25},   {"up", 0x26},     {"right", 0x27},
      {"down", 0x28},    {"delete", 0x2E}, {"win", 0x5B},    {"cmd", 0x5B},    {"meta", 0x5B},
      {"Command", 0x5B}, {"shift", 0xA0},  {"alt", 0xA4},    {"option", 0xA4}, {"", -1},
      {"f1", -1},        {"insert", -1},   {" ctrl", -1},    {"+", -1},        {"ä", -1},
      {"-", -1},
  };
  for (const auto& [name, code] : cases) {
    auto parsed = parse_key_name(name);
    if (code < 0) {
      ASSERT_FALSE(parsed.ok()) << name;
      EXPECT_EQ(parsed.error().message, "Unsupported key name");
      EXPECT_EQ(engine_error(parsed.error()).code, ErrorCode::INVALID_ARGUMENT);
    } else {
      ASSERT_TRUE(parsed.ok()) << name;
      EXPECT_EQ(*parsed, code) << name;
    }
  }
}

TEST(Paste, ClipboardIsRestoredAroundTheChord) {
  struct Case {
    const char* name;
    bool previous;
    bool restore_fails;
    bool refuse_chord;
    std::string result;
    std::u16string clipboard_after;
  };
  const std::vector<Case> cases = {
      {"restored", true, false, false,
       R"({"characters":2,"clipboardRestored":true,"outcome":"unverifiable","windowId":1281})",
       u"old\0"s},
      {"nothing to restore", false, false, false,
       R"({"characters":2,"clipboardRestored":false,"outcome":"unverifiable","windowId":1281})",
       u"h\u00e9\0"s},
      {"restore fails after emptying", true, true, false,
       R"({"characters":2,"clipboardRestored":false,"outcome":"unverifiable","windowId":1281})",
       u""},
      {"chord refused: restored, then the error", true, false, true,
       std::string("Windows inserted 0 of 4 input events after 3") + kRefusedTail, u"old\0"s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDesktop fake;
    fake.input.foreground = kTarget;
    if (c.previous) fake.clipboard.hold_text(u"old\0"s);
    if (c.restore_fails) {
      fake.clipboard.set_error = 5;
      fake.clipboard.set_calls_before_failure = 1;
    }
    if (c.refuse_chord) fake.input.insert_script = {0, 0, 0};
    const Json reply = fake.call("paste", {"--text", "h\xC3\xA9"});
    EXPECT_EQ(reply["success"] ? protocol::encode_json(reply["data"]) : message_of(reply),
              c.result);
    EXPECT_EQ(fake.clipboard.units(), c.clipboard_after);
    const std::vector<int> sleeps =
        c.refuse_chord ? std::vector<int>{10, 10, 50} : std::vector<int>{kPasteSettleDelayMs};
    EXPECT_EQ(fake.input.sleeps, sleeps);
    if (!c.refuse_chord) {
      const std::vector<KeyboardInput> chord = {
          {0x11, 0, 0}, {0x56, 0, 0}, {0x56, 0, 2}, {0x11, 0, 2}};
      EXPECT_EQ(fake.input.inserted, chord);
    }
    EXPECT_EQ(fake.clipboard.owners.front(), kTarget);
    EXPECT_FALSE(fake.clipboard.is_open);
  }
}

TEST(Paste, ClipboardFailuresStopBeforeAnyInput) {
  FakeDesktop fake;
  fake.input.foreground = kTarget;
  fake.clipboard.busy_opens = 3;
  EXPECT_EQ(message_of(fake.call("paste", {"--text", "x"})),
            "Windows could not open the clipboard after three attempts");
  EXPECT_EQ(message_of(fake.call("paste", {})), "Paste requires text");
  fake.clipboard.empty_error = 5;
  EXPECT_EQ(message_of(fake.call("paste", {"--text", "x"})), windows_control_error(5).message);
  EXPECT_TRUE(fake.input.send_sizes.empty());
}

}  // namespace
}  // namespace tw::control
