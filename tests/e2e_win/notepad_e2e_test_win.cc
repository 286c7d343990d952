// Keys, Unicode text, clicks, drags and the wheel through the control commands' SendInput path
// into the system's Notepad under wine, read back from Notepad's edit control. Alone in its run:
// the foreground window and the pointer are the whole desktop's.

#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include "app/control/desktop_call_testing.h"
#include "base/wide_text.h"

namespace tw::control {
namespace {

// Input reaches Notepad through its message queue: the check is retried until it holds or the
// limit has passed, each round after Notepad has taken what was queued before it.
bool eventually(HWND window, const std::function<bool()>& check) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    DWORD_PTR ignored = 0;
    SendMessageTimeoutW(window, WM_NULL, 0, 0, SMTO_BLOCK, 5000, &ignored);
    if (check()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
  }
}

std::string text_of(HWND edit) {
  const auto length = SendMessageW(edit, WM_GETTEXTLENGTH, 0, 0);
  std::wstring text(static_cast<std::size_t>(length) + 1, L'\0');
  SendMessageW(edit, WM_GETTEXT, text.size(), reinterpret_cast<LPARAM>(text.data()));
  text.resize(static_cast<std::size_t>(length));
  return to_utf8(text).value_or("<not UTF-16>");
}

std::pair<DWORD, DWORD> selection_of(HWND edit) {
  DWORD start = 0;
  DWORD end = 0;
  SendMessageW(edit, EM_GETSEL, reinterpret_cast<WPARAM>(&start), reinterpret_cast<LPARAM>(&end));
  return {start, end};
}

struct FoundWindow {
  DWORD pid;
  HWND window = nullptr;
};

class Notepad : public ::testing::Test {
 protected:
  void SetUp() override {
    wchar_t system[MAX_PATH + 1];
    const UINT length = GetSystemDirectoryW(system, MAX_PATH + 1);
    const std::wstring program = std::wstring(system, length) + L"\\notepad.exe";
    std::wstring command = L"notepad.exe";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    ASSERT_TRUE(CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                               nullptr, &startup, &process_));
    ASSERT_EQ(WaitForInputIdle(process_.hProcess, 30000), 0u);
    FoundWindow found{process_.dwProcessId};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (found.window == nullptr && std::chrono::steady_clock::now() < deadline) {
      EnumWindows(
          [](HWND window, LPARAM data) -> BOOL {
            auto* wanted = reinterpret_cast<FoundWindow*>(data);
            DWORD pid = 0;
            GetWindowThreadProcessId(window, &pid);
            if (pid != wanted->pid || !IsWindowVisible(window)) return TRUE;
            wanted->window = window;
            return FALSE;
          },
          reinterpret_cast<LPARAM>(&found));
      if (found.window == nullptr) WaitForSingleObject(process_.hProcess, 50);
    }
    ASSERT_NE(found.window, nullptr);
    window_ = found.window;
    edit_ = FindWindowExW(window_, nullptr, L"Edit", nullptr);
    ASSERT_NE(edit_, nullptr);
    const auto id = static_cast<WindowHandle>(reinterpret_cast<std::uintptr_t>(window_));
    call("window", {"activate", "--window_id", std::to_string(id)});
    ASSERT_TRUE(eventually(window_, [&] { return GetForegroundWindow() == window_; }));
  }

  void TearDown() override {
    if (process_.hProcess == nullptr) return;
    // Notepad asks about unsaved text; it is ended instead.
    TerminateProcess(process_.hProcess, 0);
    WaitForSingleObject(process_.hProcess, 30000);
    CloseHandle(process_.hThread);
    CloseHandle(process_.hProcess);
  }

  // A point of the edit control's client area, in screen coordinates.
  std::vector<std::string> at(const char* x_name, const char* y_name, int x, int y) const {
    POINT point{x, y};
    ClientToScreen(edit_, &point);
    return {std::string("--") + x_name, std::to_string(point.x), std::string("--") + y_name,
            std::to_string(point.y)};
  }

  PROCESS_INFORMATION process_{};
  HWND window_ = nullptr;
  HWND edit_ = nullptr;
};

std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST_F(Notepad, TypedTextKeysClicksAndDragsReachTheEditControl) {
  // Text outside the basic plane goes as a surrogate pair of two records.
  const std::string text =
      "Gr\xC3\xBC\xC3\x9F"
      "e \xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E \xF0\x9F\x98\x80";
  EXPECT_EQ(call("type", {"--text", text})["characters"], 11);
  ASSERT_TRUE(eventually(window_, [&] { return text_of(edit_) == text; })) << text_of(edit_);

  // Keys: Home, then shift+End selects the line; Backspace removes it.
  call("press", {"--key", "home"});
  ASSERT_TRUE(eventually(window_, [&] {
    return selection_of(edit_) == std::pair<DWORD, DWORD>{0, 0};
  }));
  call("press", {"--keys", "shift+end"});
  ASSERT_TRUE(eventually(window_,
                         [&] {
                           return selection_of(edit_) == std::pair<DWORD, DWORD>{0, 12};
                         }))
      << selection_of(edit_).first << "-" << selection_of(edit_).second;
  call("press", {"--key", "end"});

  // A click at the start of the first line puts the caret there.
  RECT client{};
  GetClientRect(edit_, &client);
  ASSERT_TRUE(eventually(window_, [&] {
    return selection_of(edit_) == std::pair<DWORD, DWORD>{12, 12};
  }));
  call("click", at("x", "y", 1, 4));
  ASSERT_TRUE(eventually(window_,
                         [&] {
                           return selection_of(edit_) == std::pair<DWORD, DWORD>{0, 0};
                         }))
      << selection_of(edit_).first << "-" << selection_of(edit_).second;

  // A drag from there to the far right of the line selects all of it.
  call("drag", at("start_x", "start_y", 1, 4) + at("end_x", "end_y", client.right - 4, 4));
  ASSERT_TRUE(eventually(window_,
                         [&] {
                           return selection_of(edit_) == std::pair<DWORD, DWORD>{0, 12};
                         }))
      << selection_of(edit_).first << "-" << selection_of(edit_).second;
  call("press", {"--key", "backspace"});
  ASSERT_TRUE(eventually(window_, [&] { return text_of(edit_).empty(); })) << text_of(edit_);
}

TEST_F(Notepad, TheWheelScrollsTheText) {
  std::wstring lines;
  for (int i = 0; i < 200; ++i) lines += L"line " + std::to_wstring(i) + L"\r\n";
  SendMessageW(edit_, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(lines.c_str()));
  SendMessageW(edit_, EM_SETSEL, 0, 0);
  SendMessageW(edit_, EM_SCROLLCARET, 0, 0);
  ASSERT_EQ(SendMessageW(edit_, EM_GETFIRSTVISIBLELINE, 0, 0), 0);
  RECT client{};
  GetClientRect(edit_, &client);
  // Three notches down.
  call("scroll", at("x", "y", client.right / 2, client.bottom / 2) +
                     std::vector<std::string>{"--ticks", "-3"});
  ASSERT_TRUE(
      eventually(window_, [&] { return SendMessageW(edit_, EM_GETFIRSTVISIBLELINE, 0, 0) > 0; }));
}

}  // namespace
}  // namespace tw::control
