// The test program is its own child: TW_PROCESS_CHILD selects what the child does, before
// the tests' main runs.
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "app/platform/process.h"

namespace tw {
namespace {

using namespace std::chrono_literals;

std::string variable(const char* name) {
  char buffer[512];
  const DWORD n = GetEnvironmentVariableA(name, buffer, sizeof buffer);
  if (n == 0 || n >= sizeof buffer) return "<unset>";
  return std::string(buffer, n);
}

void write_all(HANDLE h, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    DWORD n = 0;
    if (!WriteFile(h, data.data() + done, static_cast<DWORD>(data.size() - done), &n, nullptr)) {
      return;
    }
    done += n;
  }
}

std::string self_path() {
  auto path = current_executable_path();
  return path ? *path : std::string();
}

ProcessOptions child(const std::string& mode) {
  ProcessOptions options;
  options.program = self_path();
  options.environment = {{"TW_PROCESS_CHILD", mode}};
  return options;
}

[[noreturn]] void run_child(const std::string& mode) {
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  if (mode.rfind("exit:", 0) == 0) ExitProcess(static_cast<UINT>(std::stoul(mode.substr(5))));
  if (mode.rfind("streams:", 0) == 0) {
    const std::size_t size = std::stoul(mode.substr(8));
    write_all(err, std::string(size, 'e'));
    write_all(out, std::string(size, 'o'));
  } else if (mode == "env") {
    write_all(out, "KEEP=" + variable("TW_PROCESS_KEEP") + "|REPLACE=" +
                       variable("TW_PROCESS_REPLACE") + "|ADD=" + variable("TW_PROCESS_ADD"));
  } else if (mode == "cat") {
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    char buffer[4096];
    DWORD n = 0;
    while (ReadFile(in, buffer, sizeof buffer, &n, nullptr) && n > 0) {
      write_all(out, std::string(buffer, n));
    }
    write_all(out, "done");
  } else if (mode == "args") {
    int count = 0;
    wchar_t** words = CommandLineToArgvW(GetCommandLineW(), &count);
    for (int i = 1; i < count; ++i) {
      char buffer[1024];
      const int n =
          WideCharToMultiByte(CP_UTF8, 0, words[i], -1, buffer, sizeof buffer, nullptr, nullptr);
      write_all(out, std::string(buffer, n > 0 ? n - 1 : 0) + "\n");
    }
  } else if (mode == "handle") {
    // Signals the parent's event if its inheritable handle crossed over.
    const auto value = static_cast<std::uintptr_t>(std::stoull(variable("TW_PROCESS_HANDLE")));
    SetEvent(reinterpret_cast<HANDLE>(value));
  } else if (mode == "tree") {
    ProcessOptions leaf = child("sleep");
    leaf.pipe_stdout = false;
    leaf.pipe_stderr = false;
    auto spawned = Process::spawn(leaf);
    if (spawned) write_all(out, std::to_string(spawned->pid()) + "\n");
    Sleep(100000);
  } else if (mode == "starter") {
    // Starts a program and ends at once, leaving it running.
    auto spawned = Process::spawn(child("sleep"));
    if (spawned) write_all(out, std::to_string(spawned->pid()) + "\n");
    ExitProcess(0);
  } else if (mode == "sleep") {
    Sleep(100000);
  }
  ExitProcess(0);
}

const bool kChildMode = [] {
  const std::string mode = variable("TW_PROCESS_CHILD");
  if (mode != "<unset>") run_child(mode);
  return false;
}();

bool process_gone(unsigned long pid) {
  HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (h == nullptr) return true;
  const bool gone = WaitForSingleObject(h, 5000) == WAIT_OBJECT_0;
  CloseHandle(h);
  return gone;
}

TEST(ProcessWin, ExitCodes) {
  for (unsigned long code : {0ul, 7ul, 255ul, 3221225477ul}) {
    auto r = run_process(child("exit:" + std::to_string(code)));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->exit_code, code);
  }
}

TEST(ProcessWin, DrainsBothLargeStreamsConcurrently) {
  constexpr std::size_t kSize = 6 * 1024 * 1024;
  auto r = run_process(child("streams:" + std::to_string(kSize)));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->out, std::string(kSize, 'o'));
  EXPECT_EQ(r->err, std::string(kSize, 'e'));
}

TEST(ProcessWin, EnvironmentAdditionsReplaceSameNamedEntries) {
  SetEnvironmentVariableA("TW_PROCESS_KEEP", "kept");
  SetEnvironmentVariableA("TW_PROCESS_REPLACE", "old");
  auto options = child("env");
  options.environment.push_back({"tw_process_replace", "new"});  // names ignore case here
  options.environment.push_back({"TW_PROCESS_ADD", "added"});
  auto r = run_process(options);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->out, "KEEP=kept|REPLACE=new|ADD=added");
  SetEnvironmentVariableA("TW_PROCESS_KEEP", nullptr);
  SetEnvironmentVariableA("TW_PROCESS_REPLACE", nullptr);
}

TEST(ProcessWin, StandardInputPipedAndClosed) {
  auto options = child("cat");
  options.pipe_stdin = true;
  auto spawned = Process::spawn(options);
  ASSERT_TRUE(spawned) << spawned.error().message;
  HANDLE in = spawned->take_stdin();
  write_all(in, "hello ");
  CloseHandle(in);
  HANDLE out = spawned->take_stdout();
  std::string text;
  char buffer[256];
  DWORD n = 0;
  while (ReadFile(out, buffer, sizeof buffer, &n, nullptr) && n > 0) text.append(buffer, n);
  CloseHandle(out);
  EXPECT_EQ(text, "hello done");
  auto code = spawned->wait();
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0u);

  auto r = run_process(options);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "done");
}

TEST(ProcessWin, ArgumentsArriveAsGiven) {
  auto options = child("args");
  options.arguments = {"plain", "", "two words", "say \"hi\"", "C:\\my dir\\", "a\\\\b"};
  auto r = run_process(options);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->out, "plain\n\ntwo words\nsay \"hi\"\nC:\\my dir\\\na\\\\b\n");
}

TEST(ProcessWin, ProgramNotFound) {
  ProcessOptions options;
  options.program = "tesselwick-no-such-program";
  auto r = Process::spawn(options);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "program not found");
}

TEST(ProcessWin, OnlyTheChildsOwnHandlesAreInherited) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE event = CreateEventW(&sa, TRUE, FALSE, nullptr);
  ASSERT_NE(event, nullptr);
  auto options = child("handle");
  options.environment.push_back(
      {"TW_PROCESS_HANDLE", std::to_string(reinterpret_cast<std::uintptr_t>(event))});
  auto r = run_process(options);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(WaitForSingleObject(event, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  CloseHandle(event);
}

// The deadline must find the tree up: wine takes seconds to start the child and its child on a
// loaded machine, so it is long, and the child waits past it at any load.
TEST(ProcessWin, DeadlineKillsTheWholeTree) {
  auto options = child("tree");
  options.own_process_group = true;
  auto r = run_process(options, 20s);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(r->timed_out);
  const unsigned long grandchild = std::stoul(r->out.empty() ? "0" : r->out);
  ASSERT_NE(grandchild, 0ul) << r->out;
  EXPECT_TRUE(process_gone(grandchild));
}

// Only a kill while the child runs ends its job: after the child's normal end, what it started
// lives on, also once the object is dropped.
TEST(ProcessWin, WhatAGroupedChildStartsOutlivesItsNormalEnd) {
  HANDLE left = nullptr;
  {
    auto options = child("starter");
    options.own_process_group = true;
    options.kill_on_drop = true;
    auto spawned = Process::spawn(options);
    ASSERT_TRUE(spawned) << spawned.error().message;
    HANDLE out = spawned->take_stdout();
    std::string line;
    char c = 0;
    DWORD n = 0;
    while (line.find('\n') == std::string::npos && ReadFile(out, &c, 1, &n, nullptr) && n == 1) {
      line += c;
    }
    CloseHandle(out);
    auto code = spawned->wait();
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 0u);
    left = OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, std::stoul("0" + line));
    ASSERT_NE(left, nullptr) << line;
  }
  // Waited for on purpose: a job that ends its members on close would have ended it by then.
  EXPECT_EQ(WaitForSingleObject(left, 2000), static_cast<DWORD>(WAIT_TIMEOUT));
  TerminateProcess(left, 1);
  CloseHandle(left);
}

TEST(ProcessWin, KillOnDropEndsTheJob) {
  unsigned long pid = 0;
  {
    auto options = child("sleep");
    options.own_process_group = true;
    options.kill_on_drop = true;
    auto spawned = Process::spawn(options);
    ASSERT_TRUE(spawned) << spawned.error().message;
    pid = spawned->pid();
    EXPECT_FALSE(spawned->try_wait());
  }
  EXPECT_TRUE(process_gone(pid));
}

}  // namespace
}  // namespace tw
