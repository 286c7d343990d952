// tesselwick_app.exe under wine: start, control pipe, tray, window behaviour, second launch and
// exit, seen from outside the process as a user's session would see them.

// Before windows.h, which would bring the old socket header.
#include <winsock2.h>

#include <windows.h>

#include <iphlpapi.h>
#include <tlhelp32.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <libssh/libssh.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cwchar>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/platform/ssh_key_file.h"
#include "base/wide_text.h"
#include "tests/support/temp_dir.h"
#include "tests/support/under_wine_win.h"
#include "tests/support/wait_until.h"

namespace {

using namespace std::chrono_literals;

constexpr UINT kTrayIconMessage = WM_APP + 1;  // tray_win.cc
constexpr UINT kQuitCommand = 100;             // the tray menu's first item

// What the window says where there is no WebView2 runtime, as under wine.
constexpr std::wstring_view kNoWebView =
    L"Tesselwick's preferences need the Microsoft Edge WebView2 Runtime, which is missing or has "
    L"stopped here: install the WebView2 Runtime from Microsoft, then start Tesselwick again "
    L"(the connector and the tray work without it).";
// The line on standard error that goes with it: the loader was found and called.
constexpr std::string_view kNoRuntimeLine =
    "Tesselwick's preferences window has no web view: the WebView2 runtime could not be started: ";

// Standard error without its first line when that is the missing runtime's.
std::string after_no_runtime_line(std::string text) {
  if (text.starts_with(kNoRuntimeLine)) text.erase(0, text.find('\n') + 1);
  return text;
}

std::wstring program(const char* name) {
  return tw::to_wide(std::string(TESSELWICK_PROGRAM_DIR) + "/" + name);
}

struct Child {
  PROCESS_INFORMATION info{};
  ~Child() {
    if (info.hProcess != nullptr) {
      if (WaitForSingleObject(info.hProcess, 0) == WAIT_TIMEOUT) TerminateProcess(info.hProcess, 9);
      WaitForSingleObject(info.hProcess, 10000);
      CloseHandle(info.hProcess);
      CloseHandle(info.hThread);
    }
  }
  DWORD pid() const { return info.dwProcessId; }
  std::optional<DWORD> wait(std::chrono::milliseconds timeout) const {
    if (WaitForSingleObject(info.hProcess, static_cast<DWORD>(timeout.count())) != WAIT_OBJECT_0) {
      return std::nullopt;
    }
    DWORD code = 0;
    GetExitCodeProcess(info.hProcess, &code);
    return code;
  }
};

// The child writes to this test's output; by default its standard error is this test's too, so a
// failing start shows in the test's log.
std::unique_ptr<Child> start(const std::wstring& exe, const std::wstring& arguments,
                             HANDLE error = GetStdHandle(STD_ERROR_HANDLE)) {
  auto child = std::make_unique<Child>();
  std::wstring command = L"\"" + exe + L"\"" + (arguments.empty() ? L"" : L" " + arguments);
  HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
  SetHandleInformation(error, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  SetHandleInformation(output, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = output;
  startup.hStdError = error;
  // Wine reports ERROR_INTERNAL_ERROR when the new process ended inside wine's own start-up,
  // before any of the program ran (seen on a loaded machine); that start is made once more, and
  // said so in the log.
  for (int attempt = 1;; ++attempt) {
    if (CreateProcessW(exe.c_str(), command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                       &startup, &child->info)) {
      return child;
    }
    const DWORD code = GetLastError();
    if (code != ERROR_INTERNAL_ERROR || attempt > 1 || !tw::testing::running_under_wine()) {
      ADD_FAILURE() << "CreateProcessW failed: " << code;
      return nullptr;
    }
    std::printf("wine lost the start of %s (error %lu); starting it once more\n",
                tw::to_utf8(command).value_or("?").c_str(), code);
    std::fflush(stdout);
  }
}

// A deadline generous for a loaded machine: wine starts a program slowly there.
bool eventually(const std::function<bool()>& ready) {
  return tw::testing::wait_until(ready, 60);
}

HWND window_of(DWORD pid, const wchar_t* window_class) {
  struct Search {
    DWORD pid;
    const wchar_t* window_class;
    HWND found = nullptr;
  } search{pid, window_class};
  EnumWindows(
      [](HWND hwnd, LPARAM raw) -> BOOL {
        auto* s = reinterpret_cast<Search*>(raw);
        DWORD owner = 0;
        GetWindowThreadProcessId(hwnd, &owner);
        wchar_t name[64];
        if (owner == s->pid && GetClassNameW(hwnd, name, 64) > 0 &&
            std::wstring(name) == s->window_class) {
          s->found = hwnd;
          return FALSE;
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

std::optional<ULONGLONG> started_at(HANDLE process) {
  FILETIME created{}, exited{}, kernel{}, user{};
  if (!GetProcessTimes(process, &created, &exited, &kernel, &user)) return std::nullopt;
  return (ULONGLONG{created.dwHighDateTime} << 32) | created.dwLowDateTime;
}

// The programs `parent` started that still run, by name and process id. Process ids are reused
// (quickly under wine), so a process older than `parent` that names its id as its parent's is
// another's child.
std::vector<std::string> children_of(const Child& parent) {
  std::vector<std::string> children;
  const std::optional<ULONGLONG> parent_start = started_at(parent.info.hProcess);
  if (!parent_start) return {"(the parent's start time is unknown)"};
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return {"(no process snapshot)"};
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot, &entry); more;
       more = Process32NextW(snapshot, &entry)) {
    if (entry.th32ParentProcessID != parent.pid()) continue;
    // Wine's desktop process, which wine starts from the first program to open a window.
    if (std::wstring_view(entry.szExeFile) == L"explorer.exe") continue;
    HANDLE child = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ProcessID);
    if (child == nullptr) continue;  // gone since the snapshot
    const std::optional<ULONGLONG> child_start = started_at(child);
    CloseHandle(child);
    if (child_start && *child_start < *parent_start) continue;
    children.push_back(tw::to_utf8(entry.szExeFile).value_or("?") + " (" +
                       std::to_string(entry.th32ProcessID) + ")");
  }
  CloseHandle(snapshot);
  return children;
}

std::wstring pipe_of(DWORD pid) {
  return L"\\\\.\\pipe\\tesselwick-control-" + std::to_wstring(pid);
}

bool pipe_exists(DWORD pid) {
  return WaitNamedPipeW(pipe_of(pid).c_str(), 0) || GetLastError() == ERROR_SEM_TIMEOUT;
}

// The TCP ports listening on 127.0.0.1, every process's on this machine: wine reports no owning
// process for a socket. The application's are those that come with it and prove to be its.
std::set<std::uint16_t> loopback_listeners() {
  std::set<std::uint16_t> found;
  ULONG size = 0;
  GetExtendedTcpTable(nullptr, &size, FALSE, AF_INET, TCP_TABLE_OWNER_PID_LISTENER, 0);
  std::vector<unsigned char> buffer(size);
  if (GetExtendedTcpTable(buffer.data(), &size, FALSE, AF_INET, TCP_TABLE_OWNER_PID_LISTENER, 0) !=
      NO_ERROR) {
    return found;
  }
  const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buffer.data());
  for (DWORD i = 0; i < table->dwNumEntries; ++i) {
    const MIB_TCPROW_OWNER_PID& row = table->table[i];
    if (ntohl(row.dwLocalAddr) == INADDR_LOOPBACK) {
      found.insert(ntohs(static_cast<u_short>(row.dwLocalPort)));
    }
  }
  return found;
}

// The first line a server on 127.0.0.1:`port` sends, without its line end.
std::string first_line_from(std::uint16_t port) {
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return "";
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string line;
  if (connect(s, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) {
    DWORD timeout_ms = 30000;
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout_ms),
               sizeof timeout_ms);
    char c = 0;
    while (line.size() < 256 && recv(s, &c, 1, 0) == 1 && c != '\n') line.push_back(c);
  }
  closesocket(s);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// The key the SSH server on 127.0.0.1:`port` proves itself with, as "<type> <base64>", or ""
// when none finished the key exchange.
std::string host_key_offered_at(std::uint16_t port) {
  // A static libssh is not set up by a constructor of its own.
  static const int library = ssh_init();
  if (library != SSH_OK) return "";
  ssh_session session = ssh_new();
  if (session == nullptr) return "";
  const unsigned int port_number = port;
  const long timeout_s = 30;
  const int no = 0;
  ssh_options_set(session, SSH_OPTIONS_HOST, "127.0.0.1");
  ssh_options_set(session, SSH_OPTIONS_PORT, &port_number);
  ssh_options_set(session, SSH_OPTIONS_TIMEOUT, &timeout_s);
  ssh_options_set(session, SSH_OPTIONS_PROCESS_CONFIG, &no);
  std::string text;
  ssh_key key = nullptr;
  if (ssh_connect(session) == SSH_OK && ssh_get_server_publickey(session, &key) == SSH_OK) {
    char* base64 = nullptr;
    if (ssh_pki_export_pubkey_base64(key, &base64) == SSH_OK) {
      text = std::string(ssh_key_type_to_char(ssh_key_type(key))) + " " + base64;
      ssh_string_free_char(base64);
    }
    ssh_key_free(key);
  }
  ssh_disconnect(session);
  ssh_free(session);
  return text;
}

// The application's folder in this user's roaming application data.
std::filesystem::path app_data_folder() {
  wchar_t roaming[MAX_PATH + 1];
  const DWORD length = GetEnvironmentVariableW(L"APPDATA", roaming, MAX_PATH + 1);
  if (length == 0 || length > MAX_PATH) return {};
  return std::filesystem::path(std::wstring(roaming, length)) / TESSELWICK_APP_IDENTIFIER;
}

// Greets on 127.0.0.1 as the application's SSH server does, and is not it: what another copy of
// the server on this machine looks like to a test here, since wine lists every process's
// sockets and names no owner.
class LookAlikeServer {
 public:
  LookAlikeServer() {
    listener_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof address;
    if (listener_ == INVALID_SOCKET ||
        bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener_, SOMAXCONN) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return;
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        const SOCKET peer = accept(listener_, nullptr, nullptr);
        if (peer == INVALID_SOCKET || stopping_) {
          if (peer != INVALID_SOCKET) closesocket(peer);
          return;
        }
        constexpr std::string_view kGreeting = "SSH-2.0-kovik_0.62.6\r\n";
        send(peer, kGreeting.data(), static_cast<int>(kGreeting.size()), 0);
        closesocket(peer);
      }
    });
  }
  ~LookAlikeServer() {
    if (thread_.joinable()) {
      // A connection of its own wakes the accept, which a closed socket may not do under wine.
      stopping_ = true;
      first_line_from(port_);
      thread_.join();
    }
    if (listener_ != INVALID_SOCKET) closesocket(listener_);
  }
  std::uint16_t port() const { return port_; }

 private:
  SOCKET listener_ = INVALID_SOCKET;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_ = false;
  std::thread thread_;
};

// The text of a window's first child window.
std::wstring child_text(HWND parent) {
  HWND child = GetWindow(parent, GW_CHILD);
  if (child == nullptr) return L"";
  wchar_t text[512] = {};
  GetWindowTextW(child, text, 512);
  return text;
}

bool has_module(DWORD pid, std::wstring_view name) {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPMODULE, pid);
  if (snapshot == INVALID_HANDLE_VALUE) return false;
  MODULEENTRY32W entry{};
  entry.dwSize = sizeof entry;
  bool found = false;
  for (BOOL more = Module32FirstW(snapshot, &entry); more && !found;
       more = Module32NextW(snapshot, &entry)) {
    found = _wcsicmp(entry.szModule, std::wstring(name).c_str()) == 0;
  }
  CloseHandle(snapshot);
  return found;
}

int thread_count(DWORD pid) {
  int count = 0;
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return -1;
  THREADENTRY32 entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
    if (entry.th32OwnerProcessID == pid) ++count;
  }
  CloseHandle(snapshot);
  return count;
}

// What a test that waited for the application to end in vain reports of it.
std::string still_running(const Child& app) {
  return "still running with " + std::to_string(thread_count(app.pid())) +
         " threads; pipe served: " + std::to_string(pipe_exists(app.pid())) +
         ", children: " + ::testing::PrintToString(children_of(app));
}

// A file for a child's standard error, and what was written to it.
class StderrFile {
 public:
  StderrFile() {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    handle_ = CreateFileW(path().wstring().c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit,
                          CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  }
  ~StderrFile() {
    if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
  }
  HANDLE handle() const { return handle_; }
  std::string text() const {
    std::ifstream in(path(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  std::filesystem::path path() const { return dir_ / "stderr.txt"; }
  tw::testing::TempDir dir_{"tw-app-stderr"};
  HANDLE handle_ = INVALID_HANDLE_VALUE;
};

class ShellUnderWine : public ::testing::Test {
 protected:
  void SetUp() override {
    WSADATA wsa;
    ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &wsa), 0);
    listening_before_ = loopback_listeners();
    look_alike_.emplace();
    ASSERT_NE(look_alike_->port(), 0);
    ASSERT_NE(stderr_.handle(), INVALID_HANDLE_VALUE);
    app_ = start(program("tesselwick_app.exe"), L"", stderr_.handle());
    ASSERT_NE(app_, nullptr);
    ASSERT_TRUE(eventually([&] { return pipe_exists(app_->pid()); }))
        << "the control pipe never appeared";
    ASSERT_TRUE(eventually([&] { return window_of(app_->pid(), L"TesselwickTrayWindow"); }));
    ASSERT_TRUE(eventually([&] { return window_of(app_->pid(), L"TesselwickWindow"); }));
  }

  HWND main_window() const { return window_of(app_->pid(), L"TesselwickWindow"); }
  HWND tray_window() const { return window_of(app_->pid(), L"TesselwickTrayWindow"); }

  void TearDown() override {
    look_alike_.reset();
    WSACleanup();
  }

  StderrFile stderr_;

  std::set<std::uint16_t> listening_before_;
  std::optional<LookAlikeServer> look_alike_;
  std::unique_ptr<Child> app_;
};

TEST_F(ShellUnderWine, ServesItsPipeAndTrayHidesOnCloseReturnsOnSecondLaunchAndQuitsCleanly) {
  // The control client reaches the running application through its pipe.
  SetEnvironmentVariableW(L"TESSELWICK_BRIDGE_SOCKET", pipe_of(app_->pid()).c_str());
  auto ctl = start(program("tesselwickctl.exe"), L"bridge status --json");
  SetEnvironmentVariableW(L"TESSELWICK_BRIDGE_SOCKET", nullptr);
  ASSERT_NE(ctl, nullptr);
  EXPECT_EQ(ctl->wait(60s), std::optional<DWORD>(0));

  // The desktop SSH server listens on the loopback address only, greets as an SSH server and
  // proves itself with the key in the application's folder. Any program on this machine may
  // open listeners meanwhile, the look-alike among them; each is judged once.
  WSADATA wsa;
  ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &wsa), 0);
  const std::filesystem::path key_file = app_data_folder() / tw::kHostKeyFileName;
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(key_file); }));
  const tw::Result<std::string> app_key = tw::host_public_key_openssh(app_data_folder());
  ASSERT_TRUE(app_key) << app_key.error().message;
  std::optional<std::uint16_t> ssh_port;
  std::set<std::uint16_t> judged = listening_before_;
  ASSERT_TRUE(eventually([&] {
    for (std::uint16_t port : loopback_listeners()) {
      if (!judged.insert(port).second) continue;
      if (first_line_from(port) == "SSH-2.0-kovik_0.62.6" &&
          host_key_offered_at(port) == *app_key) {
        ssh_port = port;
      }
    }
    return ssh_port.has_value();
  })) << "no SSH server with the application's key came up on 127.0.0.1";
  EXPECT_TRUE(judged.contains(look_alike_->port()));

  // The page: the loader beside the program is loaded, wine has no runtime for it, and the window
  // says so in place of the page.
  EXPECT_TRUE(eventually([&] { return child_text(main_window()) == kNoWebView; }))
      << "the window shows: " << tw::to_utf8(child_text(main_window())).value_or("?");
  EXPECT_TRUE(has_module(app_->pid(), L"WebView2Loader.dll"));

  // The icon is registered with wine's system tray.
  EXPECT_NE(FindWindowW(L"Shell_TrayWnd", nullptr), nullptr);

  // Closing only hides; a click on the tray icon brings the window back.
  HWND window = main_window();
  ASSERT_TRUE(eventually([&] { return IsWindowVisible(window) != FALSE; }));
  PostMessageW(window, WM_CLOSE, 0, 0);
  ASSERT_TRUE(eventually([&] { return IsWindowVisible(window) == FALSE; }));
  EXPECT_FALSE(app_->wait(0ms).has_value());
  PostMessageW(tray_window(), kTrayIconMessage, 0, MAKELPARAM(WM_LBUTTONUP, 0));
  ASSERT_TRUE(eventually([&] { return IsWindowVisible(window) != FALSE; }));

  // A second launch hands over to the first, which shows its window, and ends with 0.
  PostMessageW(window, WM_CLOSE, 0, 0);
  ASSERT_TRUE(eventually([&] { return IsWindowVisible(window) == FALSE; }));
  auto second = start(program("tesselwick_app.exe"), L"--open-at-login");
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->wait(60s), std::optional<DWORD>(0));
  EXPECT_EQ(window_of(second->pid(), L"TesselwickWindow"), nullptr);
  EXPECT_TRUE(eventually([&] { return IsWindowVisible(window) != FALSE; }));

  // Quit from the tray menu: exit code 0, the pipe gone, no child left behind.
  const DWORD pid = app_->pid();
  PostMessageW(tray_window(), WM_COMMAND, kQuitCommand, 0);
  EXPECT_EQ(app_->wait(60s), std::optional<DWORD>(0))
      << still_running(*app_) << "; standard error: " << stderr_.text();
  EXPECT_FALSE(pipe_exists(pid));
  EXPECT_THAT(children_of(*app_), ::testing::IsEmpty());
  EXPECT_FALSE(loopback_listeners().contains(*ssh_port));
  // Every thread ended within the exit's deadline (none is named as still running), and
  // nothing failed in the background but the missing runtime.
  EXPECT_THAT(stderr_.text(), ::testing::StartsWith(std::string(kNoRuntimeLine)));
  EXPECT_EQ(after_no_runtime_line(stderr_.text()), "");
}

TEST(ShellUnderWineAtLogin, StartsWithItsWindowHidden) {
  auto app = start(program("tesselwick_app.exe"), L"--open-at-login");
  ASSERT_NE(app, nullptr);
  ASSERT_TRUE(eventually([&] { return pipe_exists(app->pid()); }));
  HWND window = window_of(app->pid(), L"TesselwickWindow");
  ASSERT_NE(window, nullptr);
  EXPECT_FALSE(IsWindowVisible(window));
  // The tray comes last in set-up; a quit posted before it exists would go nowhere.
  HWND tray = nullptr;
  ASSERT_TRUE(eventually([&] { return (tray = window_of(app->pid(), L"TesselwickTrayWindow")); }));
  PostMessageW(tray, WM_COMMAND, kQuitCommand, 0);
  EXPECT_EQ(app->wait(60s), std::optional<DWORD>(0)) << still_running(*app);
}

// A broken connector file fails set-up: the hook's error on standard error, exit code 1, and
// nothing of what set-up had started is left serving.
TEST(ShellUnderWineSetUp, FailsOnABrokenConnectorFile) {
  const std::filesystem::path folder = app_data_folder();
  ASSERT_FALSE(folder.empty());
  const std::filesystem::path file = folder / "connector.json";
  std::filesystem::create_directories(folder);
  std::optional<std::string> kept;
  if (std::ifstream in(file, std::ios::binary); in) {
    kept = std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::ofstream(file, std::ios::binary | std::ios::trunc) << "{\"id\": ";

  StderrFile error;
  auto app = start(program("tesselwick_app.exe"), L"", error.handle());
  ASSERT_NE(app, nullptr);
  EXPECT_EQ(app->wait(60s), std::optional<DWORD>(1));
  EXPECT_THAT(after_no_runtime_line(error.text()),
              ::testing::StartsWith("Failed to setup app: error encountered during setup hook: "));
  EXPECT_FALSE(pipe_exists(app->pid()));

  if (kept) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << *kept;
  } else {
    std::filesystem::remove(file);
  }
}

}  // namespace
