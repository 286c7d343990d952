// The Windows Installer package under wine, as a user meets it: a quiet per-user install, the
// installed programs with their resources, the window at the monitor's scale, the update road
// (check, download, signature, msiexec, restart) to the next version, a refused downgrade and the
// uninstall. One wine prefix of its own (package_under_wine.sh), the steps in order.
//   TW_E2E_MSI, TW_E2E_MSI_NEXT       the package, and one of the next version
//   TW_E2E_VERSION, TW_E2E_NEXT_VERSION
//   TW_E2E_UPDATE_BASE                the update server, https://localhost:PORT
//   TW_E2E_UPDATE_FOLDER              its folder (manifest.json, files/)
//   TW_E2E_UPDATE_PUBKEY              the test key the updater trusts
//   TW_E2E_NEXT_SIGNATURE             the next package's signature by that key
//   TW_E2E_FORGED_SIGNATURE           that key's signature of another package

#include <windows.h>

#include <msi.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/runtime/restart_win.h"
#include "app/shell/config.h"
#include "app/shell/updater_component.h"
#include "base/wide_text.h"
#include "tests/support/wait_until.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

constexpr wchar_t kUpgradeCode[] = L"{CF9F8ECC-C851-4DF0-9A04-AECBD0AA230C}";
constexpr wchar_t kRunKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
const std::vector<std::wstring> kInstalledFiles = {L"tesselwick_app.exe", L"tesselwickctl.exe",
                                                   L"tesselwick_restart.exe", L"WebView2Loader.dll",
                                                   L"tesselwick.ico"};

std::wstring env(const wchar_t* name) {
  wchar_t value[2048];
  const DWORD length = GetEnvironmentVariableW(name, value, 2048);
  return length > 0 && length < 2048 ? std::wstring(value, length) : std::wstring();
}

std::string narrow(const std::wstring& text) {
  return tw::to_utf8(text).value_or("?");
}

fs::path install_folder() {
  return fs::path(env(L"LOCALAPPDATA")) / L"Programs" / L"Tesselwick";
}

fs::path start_menu_shortcut() {
  return fs::path(env(L"APPDATA")) / L"Microsoft\\Windows\\Start Menu\\Programs\\Tesselwick.lnk";
}

// A deadline generous for a loaded machine: wine starts a program slowly there.
bool eventually(const std::function<bool()>& ready) {
  return tw::testing::wait_until(ready, 60);
}

struct Process {
  PROCESS_INFORMATION info{};
  ~Process() {
    if (info.hProcess == nullptr) return;
    if (WaitForSingleObject(info.hProcess, 0) == WAIT_TIMEOUT) TerminateProcess(info.hProcess, 9);
    WaitForSingleObject(info.hProcess, 10000);
    CloseHandle(info.hProcess);
    CloseHandle(info.hThread);
  }
  std::optional<DWORD> wait(DWORD ms) const {
    if (WaitForSingleObject(info.hProcess, ms) != WAIT_OBJECT_0) return std::nullopt;
    DWORD code = 0;
    GetExitCodeProcess(info.hProcess, &code);
    return code;
  }
};

// Starts `command` (its program first, quoted) from the temporary folder, its standard output
// into `output` when given.
std::unique_ptr<Process> start(std::wstring command, HANDLE output = nullptr) {
  auto process = std::make_unique<Process>();
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  if (output != nullptr) {
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = output;
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  }
  const std::wstring folder = env(L"TEMP");
  if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, output != nullptr, 0, nullptr,
                      folder.c_str(), &startup, &process->info)) {
    ADD_FAILURE() << "could not start " << narrow(command) << ": " << GetLastError();
    return nullptr;
  }
  return process;
}

struct Ran {
  std::optional<DWORD> code;
  std::string output;
};

// Runs `command` to its end (at most two minutes) and keeps its standard output.
Ran run(const std::wstring& command) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE read = nullptr;
  HANDLE write = nullptr;
  if (!CreatePipe(&read, &write, &inherit, 0)) return {};
  SetHandleInformation(read, HANDLE_FLAG_INHERIT, 0);
  auto process = start(command, write);
  CloseHandle(write);
  Ran ran;
  char buffer[4096];
  DWORD got = 0;
  while (ReadFile(read, buffer, sizeof buffer, &got, nullptr) && got > 0)
    ran.output.append(buffer, got);
  CloseHandle(read);
  if (process) ran.code = process->wait(120000);
  return ran;
}

std::optional<DWORD> msiexec(const wchar_t* action, const std::wstring& package) {
  return run(L"msiexec.exe " + std::wstring(action) + L" \"" + package + L"\" /quiet /norestart")
      .code;
}

// The products installed under the package's upgrade code, with their versions.
std::vector<std::wstring> installed_versions() {
  std::vector<std::wstring> versions;
  wchar_t product[39];
  for (DWORD i = 0; MsiEnumRelatedProductsW(kUpgradeCode, 0, i, product) == ERROR_SUCCESS; ++i) {
    wchar_t version[64];
    DWORD size = 64;
    if (MsiGetProductInfoW(product, L"VersionString", version, &size) == ERROR_SUCCESS) {
      versions.emplace_back(version, size);
    }
  }
  return versions;
}

std::optional<std::wstring> installed_product() {
  wchar_t product[39];
  if (MsiEnumRelatedProductsW(kUpgradeCode, 0, 0, product) != ERROR_SUCCESS) return std::nullopt;
  return std::wstring(product);
}

std::wstring product_info(const std::wstring& product, const wchar_t* property) {
  wchar_t value[1024];
  DWORD size = 1024;
  if (MsiGetProductInfoW(product.c_str(), property, value, &size) != ERROR_SUCCESS) return L"";
  return std::wstring(value, size);
}

// The installed-programs entry: the current user's for a per-user install on Windows, the
// machine's under wine.
std::wstring uninstall_value(const std::wstring& product, const wchar_t* name) {
  const std::wstring key = L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\" + product;
  for (HKEY root : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
    wchar_t value[1024];
    DWORD size = sizeof value;
    if (RegGetValueW(root, key.c_str(), name, RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND,
                     nullptr, value, &size) == ERROR_SUCCESS) {
      return value;
    }
  }
  return L"";
}

std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::wstring pipe_of(DWORD pid) {
  return L"\\\\.\\pipe\\tesselwick-control-" + std::to_wstring(pid);
}

bool pipe_exists(DWORD pid) {
  return WaitNamedPipeW(pipe_of(pid).c_str(), 0) || GetLastError() == ERROR_SEM_TIMEOUT;
}

DWORD pid_of(HWND window) {
  DWORD pid = 0;
  GetWindowThreadProcessId(window, &pid);
  return pid;
}

// The top-level window of class `window_class` that `pid` owns (any process's when 0).
HWND window_of(DWORD pid, const wchar_t* window_class) {
  for (HWND window = FindWindowExW(nullptr, nullptr, window_class, nullptr); window != nullptr;
       window = FindWindowExW(nullptr, window, window_class, nullptr)) {
    if (pid == 0 || pid_of(window) == pid) return window;
  }
  return nullptr;
}

// `tesselwickctl bridge status --json` from the install folder, through the pipe of `pid`.
Ran bridge_status(DWORD pid) {
  SetEnvironmentVariableW(L"TESSELWICK_BRIDGE_SOCKET", pipe_of(pid).c_str());
  Ran ran =
      run(L"\"" + (install_folder() / L"tesselwickctl.exe").wstring() + L"\" bridge status --json");
  SetEnvironmentVariableW(L"TESSELWICK_BRIDGE_SOCKET", nullptr);
  return ran;
}

// Quits the application of `process` through its tray menu and waits for its end.
void quit(HANDLE process, DWORD pid) {
  const HWND tray = window_of(pid, L"TesselwickTrayWindow");
  ASSERT_NE(tray, nullptr);
  PostMessageW(tray, WM_COMMAND, 100, 0);  // the tray menu's Quit
  ASSERT_EQ(WaitForSingleObject(process, 60000), WAIT_OBJECT_0);
  DWORD code = 1;
  GetExitCodeProcess(process, &code);
  EXPECT_EQ(code, 0u);
}

// The installed application, started from its folder the way the Start menu starts it, with its
// pipe up and its tray in place.
class InstalledApp {
 public:
  InstalledApp() {
    process_ = start(L"\"" + (install_folder() / L"tesselwick_app.exe").wstring() + L"\"");
    if (process_ && !eventually([&] {
          return pipe_exists(pid()) && main_window() != nullptr &&
                 window_of(pid(), L"TesselwickTrayWindow") != nullptr;
        })) {
      ADD_FAILURE() << "the installed application never served its pipe and showed its window";
    }
  }
  ~InstalledApp() {
    if (process_ && !process_->wait(0)) quit(process_->info.hProcess, pid());
  }
  DWORD pid() const { return process_ ? process_->info.dwProcessId : 0; }
  HWND main_window() const { return window_of(pid(), L"TesselwickWindow"); }
  HANDLE handle() const { return process_->info.hProcess; }

 private:
  std::unique_ptr<Process> process_;
};

std::wstring version_string(const fs::path& file, const wchar_t* name) {
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(file.c_str(), &ignored);
  std::vector<char> data(size);
  if (size == 0 || !GetFileVersionInfoW(file.c_str(), 0, size, data.data())) return L"";
  wchar_t* value = nullptr;
  UINT length = 0;
  const std::wstring path = L"\\StringFileInfo\\040904B0\\" + std::wstring(name);
  if (!VerQueryValueW(data.data(), path.c_str(), reinterpret_cast<void**>(&value), &length)) {
    return L"";
  }
  return std::wstring(value, length > 0 ? length - 1 : 0);
}

// The program's own manifest, as the loader reads it.
std::string manifest_of(const fs::path& file) {
  HMODULE module = LoadLibraryExW(file.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
  if (module == nullptr) return "";
  std::string text;
  if (HRSRC found = FindResourceW(module, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24))) {
    if (HGLOBAL loaded = LoadResource(module, found)) {
      text.assign(static_cast<const char*>(LockResource(loaded)), SizeofResource(module, found));
    }
  }
  FreeLibrary(module);
  return text;
}

bool has_icon(const fs::path& file) {
  HMODULE module = LoadLibraryExW(file.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
  if (module == nullptr) return false;
  const bool found = FindResourceW(module, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(14)) != nullptr;
  FreeLibrary(module);
  return found;
}

// Every installed file with its content.
std::map<std::wstring, std::string> installed_files() {
  std::map<std::wstring, std::string> files;
  for (const auto& entry : fs::directory_iterator(install_folder())) {
    files[entry.path().filename().wstring()] = file_text(entry.path());
  }
  return files;
}

// One updater command, as the page's bridge makes it.
tw::Result<Json> invoke(tw::shell::UpdaterComponent& updater, const std::string& command,
                        const nlohmann::json& arguments) {
  auto answer = std::make_shared<std::promise<tw::Result<Json>>>();
  auto answered = answer->get_future();
  const bool handled = updater.invoke(
      command, arguments, [](std::uint64_t, Json) {},
      [answer](tw::Result<Json> result) { answer->set_value(std::move(result)); });
  if (!handled) return tw::make_error(command + " is no updater command");
  if (answered.wait_for(std::chrono::minutes(3)) != std::future_status::ready) {
    return tw::make_error(command + " was never answered");
  }
  return answered.get();
}

// What the update endpoint answers from now on: the next package with `signature`.
void offer_next_version(const std::wstring& signature) {
  const std::string next = narrow(env(L"TW_E2E_NEXT_VERSION"));
  const Json manifest = {
      {"version", next},
      {"url", narrow(env(L"TW_E2E_UPDATE_BASE")) + "/files/tesselwick-" + next + ".msi"},
      {"signature", narrow(signature)}};
  std::ofstream(fs::path(env(L"TW_E2E_UPDATE_FOLDER")) / L"manifest.json", std::ios::binary)
      << manifest.dump();
}

// The updater of the installed version, built with the test key and the update server.
tw::Result<tw::shell::UpdaterSettings> installed_updater_settings() {
  const tw::shell::BuildSettings build{std::string(tw::shell::kReleaseIdentifier), "", "",
                                       narrow(env(L"TW_E2E_UPDATE_BASE")) + "/vorra/updater",
                                       narrow(env(L"TW_E2E_UPDATE_PUBKEY"))};
  TW_ASSIGN_OR_RETURN(auto context,
                      tw::shell::build_app_context(tw::runtime::EmbeddedAssets{}, build,
                                                   narrow(env(L"TW_E2E_VERSION"))));
  return tw::shell::updater_settings(context.config);
}

const nlohmann::json kProgressChannel = {{"__channel__", 1}};

void set_screen_dpi(DWORD dpi) {
  ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, L"Control Panel\\Desktop", L"LogPixels", REG_DWORD,
                            &dpi, sizeof dpi),
            ERROR_SUCCESS);
}

class PackageUnderWine : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Sizes of the application's window in device pixels, as the window has them.
    SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
  }
  const std::wstring package_ = env(L"TW_E2E_MSI");
  const std::wstring next_package_ = env(L"TW_E2E_MSI_NEXT");
  const std::wstring version_ = env(L"TW_E2E_VERSION");
  const std::wstring next_version_ = env(L"TW_E2E_NEXT_VERSION");
};

TEST_F(PackageUnderWine, InstallsQuietlyForTheUser) {
  ASSERT_FALSE(package_.empty() || next_package_.empty() || version_.empty());
  ASSERT_EQ(msiexec(L"/i", package_), std::optional<DWORD>(0));
  for (const std::wstring& name : kInstalledFiles) {
    EXPECT_TRUE(fs::is_regular_file(install_folder() / name)) << narrow(name);
  }
  EXPECT_TRUE(fs::is_regular_file(start_menu_shortcut()));

  EXPECT_THAT(installed_versions(), ::testing::ElementsAre(version_));
  const std::optional<std::wstring> product = installed_product();
  ASSERT_TRUE(product);
  EXPECT_EQ(product_info(*product, L"InstalledProductName"), L"Tesselwick");
  EXPECT_EQ(product_info(*product, L"Publisher"), L"Tesselwick");
  EXPECT_TRUE(fs::is_regular_file(product_info(*product, L"ProductIcon")));
  EXPECT_EQ(uninstall_value(*product, L"DisplayName"), L"Tesselwick");
  EXPECT_EQ(uninstall_value(*product, L"DisplayVersion"), version_);
  EXPECT_EQ(uninstall_value(*product, L"Publisher"), L"Tesselwick");
  EXPECT_THAT(narrow(uninstall_value(*product, L"UninstallString")),
              ::testing::EndsWith("/X" + narrow(*product)));
}

TEST_F(PackageUnderWine, InstalledProgramsSayWhoTheyAre) {
  struct Case {
    const wchar_t* file;
    const char* description;
  };
  for (const Case& c : {Case{L"tesselwick_app.exe", "Tesselwick"},
                        Case{L"tesselwickctl.exe", "Tesselwick control client"},
                        Case{L"tesselwick_restart.exe", "Tesselwick restart after an update"}}) {
    const fs::path file = install_folder() / c.file;
    SCOPED_TRACE(narrow(c.file));
    EXPECT_EQ(version_string(file, L"ProductName"), L"Tesselwick");
    EXPECT_EQ(narrow(version_string(file, L"FileDescription")), c.description);
    EXPECT_EQ(version_string(file, L"ProductVersion"), version_);
    EXPECT_EQ(version_string(file, L"FileVersion"), version_);
    const std::string manifest = manifest_of(file);
    EXPECT_THAT(manifest, ::testing::HasSubstr("<dpiAwareness"));
    EXPECT_THAT(manifest, ::testing::HasSubstr(">PerMonitorV2<"));
    EXPECT_THAT(manifest, ::testing::HasSubstr("level=\"asInvoker\""));
    EXPECT_THAT(manifest, ::testing::HasSubstr("Microsoft.Windows.Common-Controls"));
    EXPECT_THAT(manifest, ::testing::HasSubstr("<supportedOS"));
    EXPECT_TRUE(has_icon(file));
  }
}

TEST_F(PackageUnderWine, RunsFromItsFolderAndHandsASecondLaunchToTheFirst) {
  InstalledApp app;
  ASSERT_NE(app.main_window(), nullptr);
  // The control client beside it reaches it, and the application found that client too: its
  // start-up probe ran it from there.
  const Ran status = bridge_status(app.pid());
  EXPECT_EQ(status.code, std::optional<DWORD>(0)) << status.output;
  EXPECT_THAT(status.output, ::testing::HasSubstr("\"version\":\"" + narrow(version_) + "\""));

  ShowWindow(app.main_window(), SW_HIDE);
  const Ran second = run(L"\"" + (install_folder() / L"tesselwick_app.exe").wstring() + L"\"");
  EXPECT_EQ(second.code, std::optional<DWORD>(0));
  EXPECT_TRUE(eventually([&] { return IsWindowVisible(app.main_window()) != FALSE; }));
}

// The configured 960 by 680 is the client area in logical pixels: at 125 % it has 1200 by 850
// device pixels. Wine reads the scale when a program starts.
TEST_F(PackageUnderWine, WindowFollowsTheScreenScale) {
  struct Case {
    DWORD dpi;
    LONG width;
    LONG height;
  };
  for (const Case& c : {Case{96, 960, 680}, Case{120, 1200, 850}}) {
    SCOPED_TRACE(c.dpi);
    set_screen_dpi(c.dpi);
    InstalledApp app;
    ASSERT_NE(app.main_window(), nullptr);
    RECT client{};
    GetClientRect(app.main_window(), &client);
    EXPECT_EQ(client.right, c.width);
    EXPECT_EQ(client.bottom, c.height);
    // The minimum, 760 by 560, follows the same scale; the frame around the client area too.
    MINMAXINFO limits{};
    SendMessageW(app.main_window(), WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&limits));
    RECT frame{};
    GetWindowRect(app.main_window(), &frame);
    const LONG frame_width = frame.right - frame.left - client.right;
    const LONG frame_height = frame.bottom - frame.top - client.bottom;
    EXPECT_EQ(limits.ptMinTrackSize.x, frame_width + static_cast<LONG>(760 * c.dpi / 96));
    EXPECT_EQ(limits.ptMinTrackSize.y, frame_height + static_cast<LONG>(560 * c.dpi / 96));
  }
  set_screen_dpi(96);
}

TEST_F(PackageUnderWine, RefusesAnUpdateWhoseSignatureDoesNotVerify) {
  const auto before = installed_files();
  offer_next_version(env(L"TW_E2E_FORGED_SIGNATURE"));
  tw::shell::UpdaterComponent updater(installed_updater_settings());
  const auto check = invoke(updater, "check", nlohmann::json::object());
  ASSERT_TRUE(check && check->is_object()) << (check ? check->dump() : check.error().message);
  const auto installed = invoke(updater, "download_and_install",
                                {{"onEvent", kProgressChannel}, {"rid", (*check)["rid"]}});
  ASSERT_FALSE(installed);
  EXPECT_THAT(installed.error().message, ::testing::HasSubstr("signature is not valid"));
  EXPECT_FALSE(tw::runtime::restart_waits_for_installer());
  EXPECT_THAT(installed_versions(), ::testing::ElementsAre(version_));
  EXPECT_EQ(installed_files(), before);
}

// The road a running program takes: check, download, signature, msiexec with the configured
// quiet mode, and the restart, whose waiter starts the installed program again once msiexec has
// ended. The program ends before msiexec starts here: msiexec does not wait for it, and under wine
// it then replaces in-use files only at the next boot, if at all.
TEST_F(PackageUnderWine, UpdatesToTheNextVersionInPlaceAndRestartsIt) {
  auto running = std::make_unique<InstalledApp>();
  ASSERT_NE(running->main_window(), nullptr);
  offer_next_version(env(L"TW_E2E_NEXT_SIGNATURE"));
  tw::shell::UpdaterComponent updater(installed_updater_settings());
  const auto check = invoke(updater, "check", nlohmann::json::object());
  ASSERT_TRUE(check && check->is_object()) << (check ? check->dump() : check.error().message);
  EXPECT_EQ((*check)["version"], narrow(next_version_));
  const DWORD old_pid = running->pid();
  running.reset();  // ends before the installer starts (see above)
  const auto installed = invoke(updater, "download_and_install",
                                {{"onEvent", kProgressChannel}, {"rid", (*check)["rid"]}});
  ASSERT_TRUE(installed) << installed.error().message;
  ASSERT_TRUE(tw::runtime::restart_waits_for_installer());

  const fs::path program = install_folder() / L"tesselwick_app.exe";
  ASSERT_TRUE(tw::runtime::start_program_again(narrow(program.wstring()), {}, install_folder()));
  DWORD pid = 0;
  ASSERT_TRUE(eventually([&] {
    const HWND window = window_of(0, L"TesselwickWindow");
    pid = window != nullptr ? pid_of(window) : 0;
    return pid != 0 && pid != old_pid && pipe_exists(pid) &&
           window_of(pid, L"TesselwickTrayWindow") != nullptr;
  })) << "the program was not started again";
  HANDLE restarted = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  ASSERT_NE(restarted, nullptr);
  wchar_t image[MAX_PATH];
  DWORD size = MAX_PATH;
  ASSERT_TRUE(QueryFullProcessImageNameW(restarted, 0, image, &size));
  EXPECT_EQ(_wcsicmp(image, program.c_str()), 0) << narrow(image);

  // Installed in place of the old version, and the new program is the one running.
  EXPECT_THAT(installed_versions(), ::testing::ElementsAre(next_version_));
  for (const std::wstring& name : kInstalledFiles) {
    EXPECT_TRUE(fs::is_regular_file(install_folder() / name)) << narrow(name);
  }
  const Ran status = bridge_status(pid);
  EXPECT_THAT(status.output, ::testing::HasSubstr("\"version\":\"" + narrow(next_version_) + "\""));
  quit(restarted, pid);
  CloseHandle(restarted);
}

TEST_F(PackageUnderWine, AnOlderPackageDoesNotReplaceANewerOne) {
  const auto before = installed_files();
  EXPECT_NE(msiexec(L"/i", package_), std::optional<DWORD>(0));
  EXPECT_THAT(installed_versions(), ::testing::ElementsAre(next_version_));
  EXPECT_EQ(installed_files(), before);
}

TEST_F(PackageUnderWine, UninstallRemovesEveryFileAndTheStartAtSignInEntry) {
  // The entry as the application writes it when the user turns start at sign-in on.
  const std::wstring entry =
      L"\"" + (install_folder() / L"tesselwick_app.exe").wstring() + L"\" --open-at-login";
  ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, kRunKey, L"Tesselwick", REG_SZ, entry.c_str(),
                            static_cast<DWORD>((entry.size() + 1) * sizeof(wchar_t))),
            ERROR_SUCCESS);
  ASSERT_EQ(msiexec(L"/x", next_package_), std::optional<DWORD>(0));
  EXPECT_THAT(installed_versions(), ::testing::IsEmpty());
  for (const std::wstring& name : kInstalledFiles) {
    EXPECT_FALSE(fs::exists(install_folder() / name)) << narrow(name);
  }
  EXPECT_FALSE(fs::exists(install_folder()));
  EXPECT_FALSE(fs::exists(start_menu_shortcut()));
  EXPECT_EQ(RegGetValueW(HKEY_CURRENT_USER, kRunKey, L"Tesselwick", RRF_RT_ANY, nullptr, nullptr,
                         nullptr),
            ERROR_FILE_NOT_FOUND);
}

}  // namespace
