// The probe's client run on Windows: the test program is its own stand-in client, selected by
// TW_STUB_CLIENT in the environment it passes on.
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <gtest/gtest.h>

#include <string>

#include "app/control/computer_use.h"
#include "app/control/computer_use_fake.h"
#include "app/platform/process.h"

namespace tw::control {
namespace {

using namespace std::chrono_literals;

std::string variable(const char* name) {
  char buffer[512];
  const DWORD n = GetEnvironmentVariableA(name, buffer, sizeof buffer);
  if (n == 0 || n >= sizeof buffer) return "";
  return std::string(buffer, n);
}

void write_error(const std::string& text) {
  DWORD n = 0;
  WriteFile(GetStdHandle(STD_ERROR_HANDLE), text.data(), static_cast<DWORD>(text.size()), &n,
            nullptr);
}

const bool kStubMode = [] {
  const std::string mode = variable("TW_STUB_CLIENT");
  if (mode.empty()) return false;
  if (mode == "ready") ExitProcess(0);
  if (mode == "envelope") {
    write_error("  {\"requestId\":\"client\"}\r\n");
    ExitProcess(1);
  }
  if (mode == "silent") ExitProcess(1);
  if (mode == "arguments") {
    int count = 0;
    wchar_t** words = CommandLineToArgvW(GetCommandLineW(), &count);
    std::string text = std::to_string(count - 1);
    for (int i = 1; i < count; ++i) {
      char buffer[256];
      const int n =
          WideCharToMultiByte(CP_UTF8, 0, words[i], -1, buffer, sizeof buffer, nullptr, nullptr);
      text += " " + std::string(buffer, n > 0 ? n - 1 : 0);
    }
    write_error(text + " " + variable("TESSELWICK_BRIDGE_SOCKET"));
    ExitProcess(3);
  }
  if (mode == "hang") Sleep(100000);
  ExitProcess(99);
}();

// A client that ends has the probe's own deadline, since wine may take seconds to start this
// program on a loaded machine; only the hanging one meets a short one, which it outlasts at any
// load.
TEST(ClientRunWin, OutcomeOfTheClientRun) {
  struct Case {
    const char* mode;
    NativeControlStatus status;
    std::chrono::milliseconds deadline = ProbeSettings{}.client_deadline;
  } cases[] = {
      {"ready", NativeControlStatus::ready()},
      {"envelope", NativeControlStatus::failed("{\"requestId\":\"client\"}")},
      {"silent", NativeControlStatus::failed("Tesselwick native control is not responding")},
      {"arguments",
       NativeControlStatus::failed("3 bridge status --json \\\\.\\pipe\\tesselwick-control-42")},
      {"hang", NativeControlStatus::failed("Tesselwick native control is not responding"), 3s},
  };
  testing::FakeBridge bridge(kBridgeStateReady);
  ProbeSettings settings;
  settings.client_path = [] { return current_executable_path(); };
  settings.pipe_name = [] { return std::string("\\\\.\\pipe\\tesselwick-control-42"); };
  ProbeLock lock;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    settings.client_deadline = c.deadline;
    SetEnvironmentVariableA("TW_STUB_CLIENT", c.mode);
    EXPECT_EQ(probe_native_control(lock, bridge, settings), c.status);
  }
  SetEnvironmentVariableA("TW_STUB_CLIENT", nullptr);
}

}  // namespace
}  // namespace tw::control
