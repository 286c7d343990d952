/*
 * Drives the clipboard code through FakeDesktop's "clipboard" command backed by a FakeClipboard,
 * checking either the reply's data or its error message together with the fake's counters for
 * opens, closes, frees and the text it holds. The retry rule is tested by calling
 * open_clipboard_with_retry directly.
 */
#include <gtest/gtest.h>

#include "app/control/desktop_fake.h"

namespace tw::control {
namespace {

using testing::FakeClipboard;
using testing::FakeDesktop;
using testing::message_of;
using namespace std::string_literals;

TEST(ClipboardOpen, ThreeAttemptsTenMillisecondsApart) {
  for (const auto& [busy, ok, sleeps] : std::vector<std::tuple<int, bool, std::vector<int>>>{
           {0, true, {}}, {2, true, {10, 10}}, {3, false, {10, 10}}}) {
    FakeClipboard clipboard;
    clipboard.busy_opens = busy;
    auto opened = open_clipboard_with_retry(clipboard, 7);
    EXPECT_EQ(opened.ok(), ok);
    if (!ok) {
      EXPECT_EQ(opened.error().message,
                "Windows could not open the clipboard after three attempts");
    }
    EXPECT_EQ(clipboard.sleeps, sleeps);
    // Each attempt records its owner, so busy = 2 gives min(3, 3) = 3 entries.
    EXPECT_EQ(clipboard.owners, std::vector<WindowHandle>(std::min(busy + 1, 3), 7));
  }
}

TEST(ClipboardGet, BlocksAndFailures) {
  struct Case {
    const char* name;
    std::optional<std::vector<std::uint8_t>> block;
    std::string result;
  };
  const auto bytes = FakeClipboard::bytes_of;
  // The bytes 61 00 62 00 63 end on a single byte, which the reader drops.
  auto odd = bytes(u"ab");
  odd.push_back(0x63);
  const std::vector<Case> cases = {
      {"no unicode text", std::nullopt, R"({"text":null})"},
      {"text ends at the first NUL", bytes(u"abc\0def\0"s), R"({"text":"abc"})"},
      {"no NUL: the whole block", bytes(u"abc"), R"({"text":"abc"})"},
      {"an odd last byte is ignored", odd, R"({"text":"ab"})"},
      {"empty block", bytes(u""), R"({"text":""})"},
      {"astral text", bytes(u"\U0001F600\0"s), R"({"text":"😀"})"},
      {"lone surrogate", bytes(u"a\xDC00\0"s), "invalid utf-16: lone surrogate found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDesktop fake;
    fake.clipboard.block = c.block;
    const Json reply = fake.call("clipboard", {"get"});
    // Success shows the encoded data and failure its message, so one expected string covers both.
    EXPECT_EQ(reply["success"] ? protocol::encode_json(reply["data"]) : message_of(reply),
              c.result);
    EXPECT_EQ(fake.clipboard.closes, 1);
    EXPECT_EQ(fake.clipboard.owners, std::vector<WindowHandle>{0x10010});
  }
  FakeDesktop fake;
  fake.clipboard.hold_text(u"x\0"s);
  // "read" is sent as well as "get", and both reach the read path in these checks.
  fake.clipboard.no_handle_error = 1418;
  EXPECT_EQ(message_of(fake.call("clipboard", {"read"})), windows_control_error(1418).message);
  fake.clipboard.no_handle_error.reset();
  fake.clipboard.read_lock_fails = true;
  EXPECT_EQ(message_of(fake.call("clipboard", {"read"})),
            "Windows could not lock the clipboard text buffer");
  fake.clipboard.busy_opens = 3;
  EXPECT_EQ(message_of(fake.call("clipboard", {"get"})),
            "Windows could not open the clipboard after three attempts");
  // The no-handle and lock failures each opened and closed once; the third call never opened, so
  // nothing more was closed.
  EXPECT_EQ(fake.clipboard.closes, 2);  // the failed open is never closed
}

TEST(ClipboardSet, WritesTheBlockAndCountsCharacters) {
  // Each case gives the arguments, the expected data or message, and the clipboard units
  // afterwards.
  const std::vector<std::tuple<std::vector<std::string>, std::string, std::u16string>> cases = {
      {{"set", "--text", "\xF0\x9F\x98\x80"},
       R"({"characters":1,"outcome":"confirmed"})",
       u"\U0001F600\0"s},
      {{"write", "--text", ""}, R"({"characters":0,"outcome":"confirmed"})", u"\0"s},
      {{"set", "hello", "world"}, R"({"characters":11,"outcome":"confirmed"})", u"hello world\0"s},
      {{"set"}, "Clipboard write requires text", u"old\0"s},
      {{"set", "--text", "7"}, "Clipboard write requires text", u"old\0"s},
  };
  for (const auto& [arguments, result, after] : cases) {
    SCOPED_TRACE(protocol::encode_json(arguments));
    FakeDesktop fake;
    fake.clipboard.hold_text(u"old\0"s);
    const Json reply = fake.call("clipboard", arguments);
    EXPECT_EQ(reply["success"] ? protocol::encode_json(reply["data"]) : message_of(reply), result);
    EXPECT_EQ(fake.clipboard.units(), after);
    EXPECT_FALSE(fake.clipboard.is_open);
    // A successful set hands the block to the clipboard, so nothing stays live and nothing is
    // freed.
    EXPECT_TRUE(fake.clipboard.live_blocks.empty());  // handed over, never freed
    EXPECT_EQ(fake.clipboard.freed, 0);
  }
}

TEST(ClipboardSet, FailuresKeepOrFreeWhatTheyMust) {
  struct Case {
    const char* name;
    void (*arrange)(FakeClipboard&);
    std::string message;
    bool old_text_kept;
    int freed;
  };
  // Only the empty and set failures happen after a block was allocated, so only they free one; a
  // lock failure has its block freed inside new_unicode_block.
  const std::vector<Case> cases = {
      {"busy", [](FakeClipboard& c) { c.busy_opens = 3; },
       "Windows could not open the clipboard after three attempts", true, 0},
      {"alloc", [](FakeClipboard& c) { c.alloc_error = 8; }, windows_control_error(8).message, true,
       0},
      {"lock", [](FakeClipboard& c) { c.new_lock_fails = true; },
       "Windows could not lock the new clipboard text buffer", true, 0},
      {"empty", [](FakeClipboard& c) { c.empty_error = 5; }, windows_control_error(5).message, true,
       1},
      {"set",
       [](FakeClipboard& c) {
         // The first set fails, and since empty already ran, the old text is gone.
         c.set_error = 1418;
         c.set_calls_before_failure = 0;
       },
       windows_control_error(1418).message, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDesktop fake;
    fake.clipboard.hold_text(u"old\0"s);
    c.arrange(fake.clipboard);
    const Json reply = fake.call("clipboard", {"set", "--text", "new"});
    EXPECT_EQ(message_of(reply), c.message);
    // Every failure here carries the same error code, whether built from a system error or from a
    // fixed message.
    EXPECT_EQ(reply["error"]["code"], "WINDOWS_CONTROL_ERROR");
    EXPECT_EQ(fake.clipboard.units() == u"old\0"s, c.old_text_kept);
    EXPECT_EQ(fake.clipboard.freed, c.freed);
    EXPECT_TRUE(fake.clipboard.live_blocks.empty());
    EXPECT_FALSE(fake.clipboard.is_open);
  }
}

TEST(ClipboardHandlers, SessionCheckComesFirst) {
  FakeDesktop fake;
  fake.session = testing::FakeSession(false);
  for (const auto& arguments : std::vector<std::vector<std::string>>{{"get"}, {"set"}}) {
    EXPECT_EQ(message_of(fake.call("clipboard", arguments)), kSessionDisconnectedMessage);
  }
  // No open was attempted: the session check stops both commands first.
  EXPECT_TRUE(fake.clipboard.owners.empty());
}

}  // namespace
}  // namespace tw::control
