// The Windows Installer package under wine, as a user meets it: a quiet per-user install, the
// installed programs with their resources, the package's tables, the window at the monitor's
// scale, the update road as the installed program runs it (check, download, signature, restart,
// then msiexec once the program has ended) to the next version, a refused downgrade, a second
// build of the same version, and a removal and a hand install while the program runs. One wine
// prefix of its own (package_under_wine.sh), the steps in order.
//   TW_E2E_MSI, TW_E2E_MSI_NEXT       the package, and one of the next version
//   TW_E2E_VERSION, TW_E2E_NEXT_VERSION
//   TW_E2E_UPDATE_BASE                the update server, https://localhost:PORT
//   TW_E2E_UPDATE_FOLDER              its folder (manifest.json, files/)
//   TW_E2E_UPDATE_PUBKEY              the test key the updater trusts
//   TW_E2E_NEXT_SIGNATURE             the next package's signature by that key
//   TW_E2E_FORGED_SIGNATURE           that key's signature of another package

#include <windows.h>

#include <msi.h>
#include <msiquery.h>
#include <wtypes.h>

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
#include "tests/e2e_win/package_updater_win.h"
#include "tests/support/wait_until.h"

namespace {

namespace fs = std::filesystem;
using namespace tw::testing;

constexpr wchar_t kUpgradeCode[] = L"{CF9F8ECC-C851-4DF0-9A04-AECBD0AA230C}";
constexpr wchar_t kRunKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
const std::vector<std::wstring> kInstalledFiles = {L"tesselwick_app.exe", L"tesselwickctl.exe",
                                                   L"tesselwick_restart.exe", L"WebView2Loader.dll",
                                                   L"tesselwick.ico"};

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

// The standard handles a program gets from the test; what is not given is the test's own.
struct StdHandles {
  HANDLE input = nullptr;
  HANDLE output = nullptr;
  HANDLE error = nullptr;
};

// Starts `command` (its program first, quoted) from the temporary folder with `handles`.
std::unique_ptr<Process> start(std::wstring command, StdHandles handles = {}) {
  auto process = std::make_unique<Process>();
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  const bool inherit =
      handles.input != nullptr || handles.output != nullptr || handles.error != nullptr;
  if (inherit) {
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = handles.input ? handles.input : GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = handles.output ? handles.output : GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = handles.error ? handles.error : GetStdHandle(STD_ERROR_HANDLE);
  }
  const std::wstring folder = env(L"TEMP");
  if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, inherit, 0, nullptr,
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
  auto process = start(command, {.output = write});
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
  // The exit code once the program has ended within `ms`.
  std::optional<DWORD> ended(DWORD ms) const { return process_->wait(ms); }

 private:
  std::unique_ptr<Process> process_;
};

// Files of the install folder that no package installs (an installer's .tmp kept for a rename at
// the next boot), and update folders left in the temporary folder.
std::vector<std::wstring> leftovers() {
  std::vector<std::wstring> found;
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(install_folder(), ignored)) {
    const std::wstring name = entry.path().filename().wstring();
    if (std::find(kInstalledFiles.begin(), kInstalledFiles.end(), name) == kInstalledFiles.end()) {
      found.push_back(name);
    }
  }
  for (const auto& entry : fs::directory_iterator(env(L"TEMP"))) {
    const std::wstring name = entry.path().filename().wstring();
    if (name.starts_with(L"tesselwick-update-")) found.push_back(name);
  }
  return found;
}

// Whether a rename waits for the next boot for a file of the install folder, as an installer
// leaves it for a program in use.
bool rename_pending() {
  std::vector<wchar_t> data(256 * 1024);
  DWORD size = static_cast<DWORD>(data.size() * sizeof(wchar_t));
  if (RegGetValueW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Control\\Session Manager",
                   L"PendingFileRenameOperations", RRF_RT_REG_MULTI_SZ, nullptr, data.data(),
                   &size) != ERROR_SUCCESS) {
    return false;
  }
  std::wstring text(data.data(), size / sizeof(wchar_t));
  std::transform(text.begin(), text.end(), text.begin(), towlower);
  return text.find(L"\\programs\\tesselwick\\") != std::wstring::npos;
}

// A program with its standard input and output on pipes of the test and its standard error in
// `log`, a file that what it starts may inherit too.
class PipedProgram {
 public:
  PipedProgram(const std::wstring& command, const fs::path& log) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE child_in = nullptr;
    HANDLE child_out = nullptr;
    if (!CreatePipe(&child_in, &input_, &inherit, 0) ||
        !CreatePipe(&output_, &child_out, &inherit, 0)) {
      ADD_FAILURE() << "no pipes: " << GetLastError();
      return;
    }
    SetHandleInformation(input_, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(output_, HANDLE_FLAG_INHERIT, 0);
    HANDLE error = CreateFileW(log.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               &inherit, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    process = start(command, {child_in, child_out, error});
    CloseHandle(child_in);
    CloseHandle(child_out);
    if (error != INVALID_HANDLE_VALUE) CloseHandle(error);
  }
  ~PipedProgram() {
    for (HANDLE pipe : {input_, output_}) {
      if (pipe != nullptr) CloseHandle(pipe);
    }
  }
  PipedProgram(const PipedProgram&) = delete;
  PipedProgram& operator=(const PipedProgram&) = delete;

  // One line of its standard output; what came before its end when it ends first.
  std::string read_line() {
    std::string line;
    char c = 0;
    DWORD got = 0;
    while (ReadFile(output_, &c, 1, &got, nullptr) && got == 1 && c != '\n') {
      if (c != '\r') line.push_back(c);
    }
    return line;
  }
  void write_line(const std::string& line) {
    const std::string text = line + "\n";
    DWORD written = 0;
    WriteFile(input_, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  }

  std::unique_ptr<Process> process;

 private:
  HANDLE input_ = nullptr;
  HANDLE output_ = nullptr;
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

// What the update endpoint answers from now on: the next package with `signature`.
void offer_next_version(const std::wstring& signature) {
  const std::string next = narrow(env(L"TW_E2E_NEXT_VERSION"));
  const nlohmann::ordered_json manifest = {
      {"version", next},
      {"url", narrow(env(L"TW_E2E_UPDATE_BASE")) + "/files/tesselwick-" + next + ".msi"},
      {"signature", narrow(signature)}};
  std::ofstream(fs::path(env(L"TW_E2E_UPDATE_FOLDER")) / L"manifest.json", std::ios::binary)
      << manifest.dump();
}

void set_screen_dpi(DWORD dpi) {
  ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, L"Control Panel\\Desktop", L"LogPixels", REG_DWORD,
                            &dpi, sizeof dpi),
            ERROR_SUCCESS);
}

// One package's tables, read with the installer's own query language.
class PackageDatabase {
 public:
  explicit PackageDatabase(const std::wstring& package, bool writable = false) {
    const LPCWSTR mode =
        reinterpret_cast<LPCWSTR>(writable ? MSIDBOPEN_TRANSACT : MSIDBOPEN_READONLY);
    if (MsiOpenDatabaseW(package.c_str(), mode, &database_) != ERROR_SUCCESS) database_ = 0;
  }
  ~PackageDatabase() {
    if (database_ != 0) MsiCloseHandle(database_);
  }
  PackageDatabase(const PackageDatabase&) = delete;
  PackageDatabase& operator=(const PackageDatabase&) = delete;
  bool is_open() const { return database_ != 0; }
  MSIHANDLE handle() const { return database_; }

  // The first field of each row `query` selects, as text.
  std::vector<std::wstring> column(const std::wstring& query) const {
    std::vector<std::wstring> values;
    MSIHANDLE view = 0;
    if (MsiDatabaseOpenViewW(database_, query.c_str(), &view) != ERROR_SUCCESS) return values;
    if (MsiViewExecute(view, 0) == ERROR_SUCCESS) {
      MSIHANDLE record = 0;
      while (MsiViewFetch(view, &record) == ERROR_SUCCESS) {
        wchar_t value[1024];
        DWORD size = 1024;
        values.emplace_back(MsiRecordGetStringW(record, 1, value, &size) == ERROR_SUCCESS
                                ? std::wstring(value, size)
                                : L"?");
        MsiCloseHandle(record);
      }
    }
    MsiCloseHandle(view);
    return values;
  }
  std::wstring value(const std::wstring& query) const {
    const auto values = column(query);
    return values.size() == 1 ? values.front() : L"<" + std::to_wstring(values.size()) + L" rows>";
  }
  bool execute(const std::wstring& query) const {
    MSIHANDLE view = 0;
    if (MsiDatabaseOpenViewW(database_, query.c_str(), &view) != ERROR_SUCCESS) return false;
    const bool done = MsiViewExecute(view, 0) == ERROR_SUCCESS;
    MsiCloseHandle(view);
    return done;
  }

 private:
  MSIHANDLE database_ = 0;
};

// Makes `package` a second build of its version, as the build makes one: another product code
// and another package code, nothing else changed.
bool give_another_product_code(const fs::path& package) {
  constexpr wchar_t kProduct[] = L"{6F1D3A52-8E47-4C0B-9D21-5B7E0A3C9F64}";
  constexpr wchar_t kPackage[] = L"{2B8C4E17-0D5A-4F36-A1E9-7C3D6B0F8A25}";
  PackageDatabase database(package.wstring(), true);
  if (!database.is_open() ||
      !database.execute(L"UPDATE `Property` SET `Value` = '" + std::wstring(kProduct) +
                        L"' WHERE `Property` = 'ProductCode'")) {
    return false;
  }
  MSIHANDLE summary = 0;
  if (MsiGetSummaryInformationW(database.handle(), nullptr, 1, &summary) != ERROR_SUCCESS) {
    return false;
  }
  constexpr UINT kRevisionNumber = 9;  // the package code
  const bool set = MsiSummaryInfoSetPropertyW(summary, kRevisionNumber, VT_LPSTR, 0, nullptr,
                                              kPackage) == ERROR_SUCCESS &&
                   MsiSummaryInfoPersist(summary) == ERROR_SUCCESS;
  MsiCloseHandle(summary);
  return set && MsiDatabaseCommit(database.handle()) == ERROR_SUCCESS;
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
  EXPECT_EQ(fs::path(uninstall_value(*product, L"InstallLocation")), install_folder() / L"");
}

// What the package's tables say beyond what one install under wine shows: each program's file
// version, by which an upgrade replaces the older file in use or not; the close of a running
// copy before the installer looks for files in use; a second build of the same version within
// the upgrade's range; and the start-at-sign-in entry removed by a real removal only, never by
// the old version's removal during an upgrade (wine removes it then too).
TEST_F(PackageUnderWine, PackageTablesCarryVersionsAndTheConditionsOfItsSteps) {
  PackageDatabase package(next_package_);
  ASSERT_TRUE(package.is_open());
  for (const wchar_t* file : {L"App", L"Ctl", L"Restart"}) {
    EXPECT_EQ(
        package.value(L"SELECT `Version` FROM `File` WHERE `File` = '" + std::wstring(file) + L"'"),
        next_version_ + L".0")
        << narrow(file);
  }
  EXPECT_THAT(narrow(package.value(L"SELECT `Version` FROM `File` WHERE `File` = 'Loader'")),
              ::testing::MatchesRegex("\\d+\\.\\d+\\.\\d+\\.\\d+"));

  const auto sequence = [&](const wchar_t* action) {
    return std::stoi(
        package.value(L"SELECT `Sequence` FROM `InstallExecuteSequence` WHERE "
                      L"`Action` = '" +
                      std::wstring(action) + L"'"));
  };
  // Once the folder is known, before the installer looks for files in use.
  EXPECT_GT(sequence(L"CloseRunningProgram"), sequence(L"CostFinalize"));
  EXPECT_LT(sequence(L"CloseRunningProgram"), sequence(L"InstallValidate"));
  EXPECT_EQ(package.value(L"SELECT `Type` FROM `CustomAction` WHERE `Action` = "
                          L"'CloseRunningProgram'"),
            L"66");  // a program of the package's own, its exit code not checked
  EXPECT_EQ(package.value(L"SELECT `Source` FROM `CustomAction` WHERE `Action` = "
                          L"'CloseRunningProgram'"),
            L"RestartWaiter");
  for (const wchar_t* action :
       {L"FindReg", L"RemoveStartAtSignIn", L"RemoveStartAtSignInApproval"}) {
    EXPECT_EQ(package.value(L"SELECT `Condition` FROM `InstallExecuteSequence` WHERE `Action` = '" +
                            std::wstring(action) + L"'"),
              L"REMOVE=\"ALL\" AND NOT UPGRADINGPRODUCTCODE")
        << narrow(action);
  }
  // The older versions, up to and including this one, are replaced.
  EXPECT_EQ(package.value(L"SELECT `VersionMax` FROM `Upgrade` WHERE `ActionProperty` = "
                          L"'WIX_UPGRADE_DETECTED'"),
            next_version_);
  const int attributes = std::stoi(package.value(
      L"SELECT `Attributes` FROM `Upgrade` WHERE `ActionProperty` = 'WIX_UPGRADE_DETECTED'"));
  EXPECT_EQ(attributes & 0x200, 0x200);  // msidbUpgradeAttributesVersionMaxInclusive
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
// device pixels, as far as the screen's work area holds the window (a screen of 1280 by 800 does
// not hold the taller one). Wine reads the scale when a program starts.
TEST_F(PackageUnderWine, WindowFollowsTheScreenScale) {
  struct Case {
    DWORD dpi;
    LONG width;
    LONG height;
  };
  RECT work{};
  ASSERT_TRUE(SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0));
  for (const Case& c : {Case{96, 960, 680}, Case{120, 1200, 850}}) {
    SCOPED_TRACE(c.dpi);
    set_screen_dpi(c.dpi);
    InstalledApp app;
    ASSERT_NE(app.main_window(), nullptr);
    RECT client{};
    GetClientRect(app.main_window(), &client);
    RECT frame{};
    GetWindowRect(app.main_window(), &frame);
    const LONG frame_width = frame.right - frame.left - client.right;
    const LONG frame_height = frame.bottom - frame.top - client.bottom;
    // A side the work area cannot hold is as long as the system lets the window be there.
    const auto expect_side = [](LONG side, LONG configured, LONG work_side, LONG frame_side) {
      if (configured + frame_side <= work_side) {
        EXPECT_EQ(side, configured);
      } else {
        EXPECT_GE(side, work_side - frame_side);
        EXPECT_LT(side, configured);
      }
    };
    expect_side(client.right, c.width, work.right - work.left, frame_width);
    expect_side(client.bottom, c.height, work.bottom - work.top, frame_height);
    // The minimum, 760 by 560, follows the same scale; the frame around the client area too.
    MINMAXINFO limits{};
    SendMessageW(app.main_window(), WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&limits));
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
                                {{"onEvent", progress_channel()}, {"rid", (*check)["rid"]}});
  ASSERT_FALSE(installed);
  EXPECT_THAT(installed.error().message, ::testing::HasSubstr("signature is not valid"));
  EXPECT_FALSE(tw::runtime::restart_waits_for_installer());
  EXPECT_THAT(installed_versions(), ::testing::ElementsAre(version_));
  EXPECT_EQ(installed_files(), before);
}

// The road the installed program takes: check, download and signature while it runs; then the
// restart, which the page asks for some time after the package is ready: the program hands the
// package to the waiter and ends, and the waiter runs msiexec with the configured quiet mode once
// the program has gone, then starts the installed program. A copy started from the Start menu
// runs all along, as a copy of another session of the user's might: the package closes it.
TEST_F(PackageUnderWine, UpdatesToTheNextVersionInPlaceAndRestartsIt) {
  InstalledApp running;
  ASSERT_NE(running.main_window(), nullptr);
  offer_next_version(env(L"TW_E2E_NEXT_SIGNATURE"));
  const fs::path log = fs::path(env(L"TEMP")) / L"updating-program.log";
  {
    PipedProgram updating(
        L"\"" + fs::absolute(L"tw_e2e_win_updating_program.exe").wstring() + L"\"", log);
    ASSERT_TRUE(updating.process);
    ASSERT_EQ(updating.read_line(), "ready") << file_text(log);
    // The late restart is what is tested: the program outlives the package's readiness.
    Sleep(2500);
    updating.write_line("restart");
    ASSERT_EQ(updating.process->wait(120000), std::optional<DWORD>(0)) << file_text(log);
  }
  EXPECT_EQ(running.ended(120000), std::optional<DWORD>(0)) << "the running copy was not closed";

  const fs::path program = install_folder() / L"tesselwick_app.exe";
  DWORD pid = 0;
  ASSERT_TRUE(wait_until(
      [&] {
        const HWND window = window_of(0, L"TesselwickWindow");
        pid = window != nullptr ? pid_of(window) : 0;
        return pid != 0 && pid != running.pid() && pipe_exists(pid) &&
               window_of(pid, L"TesselwickTrayWindow") != nullptr;
      },
      180))
      << "the program was not started again: " << file_text(log);
  HANDLE restarted = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  ASSERT_NE(restarted, nullptr);
  wchar_t image[MAX_PATH];
  DWORD size = MAX_PATH;
  ASSERT_TRUE(QueryFullProcessImageNameW(restarted, 0, image, &size));
  EXPECT_EQ(_wcsicmp(image, program.c_str()), 0) << narrow(image);

  // Installed in place of the old version, nothing waits for a reboot, the new program is the one
  // running, and the update's folder goes once it runs.
  EXPECT_THAT(installed_versions(), ::testing::ElementsAre(next_version_));
  for (const std::wstring& name : kInstalledFiles) {
    EXPECT_TRUE(fs::is_regular_file(install_folder() / name)) << narrow(name);
  }
  EXPECT_FALSE(rename_pending());
  const Ran status = bridge_status(pid);
  EXPECT_THAT(status.output, ::testing::HasSubstr("\"version\":\"" + narrow(next_version_) + "\""));
  EXPECT_TRUE(eventually([] { return leftovers().empty(); }))
      << narrow(leftovers().empty() ? L"" : leftovers().front());
  // msiexec answered 0: the waiter reports anything else on the standard error it was given.
  EXPECT_THAT(file_text(log), ::testing::Not(::testing::HasSubstr("Could not install")));
  quit(restarted, pid);
  CloseHandle(restarted);
}

TEST_F(PackageUnderWine, AnOlderPackageDoesNotReplaceANewerOne) {
  const auto before = installed_files();
  EXPECT_NE(msiexec(L"/i", package_), std::optional<DWORD>(0));
  EXPECT_THAT(installed_versions(), ::testing::ElementsAre(next_version_));
  EXPECT_EQ(installed_files(), before);
}

// A second build of the installed version (another product code, the same version number)
// takes the installed one's place: the programs list keeps one entry.
TEST_F(PackageUnderWine, ASecondBuildOfTheSameVersionReplacesTheInstalledOne) {
  const fs::path rebuilt = fs::path(env(L"TEMP")) / L"tesselwick-rebuilt.msi";
  ASSERT_TRUE(fs::copy_file(next_package_, rebuilt, fs::copy_options::overwrite_existing));
  ASSERT_TRUE(give_another_product_code(rebuilt));
  const std::optional<std::wstring> before = installed_product();
  ASSERT_EQ(msiexec(L"/i", rebuilt.wstring()), std::optional<DWORD>(0));
  EXPECT_THAT(installed_versions(), ::testing::ElementsAre(next_version_));
  EXPECT_NE(installed_product(), before);
  for (const std::wstring& name : kInstalledFiles) {
    EXPECT_TRUE(fs::is_regular_file(install_folder() / name)) << narrow(name);
  }
  fs::remove(rebuilt);
}

// A removal while the program runs closes it first, so every file goes at once.
TEST_F(PackageUnderWine, UninstallWhileTheProgramRunsRemovesEveryFileAndTheStartAtSignInEntry) {
  // The entry as the application writes it when the user turns start at sign-in on.
  const std::wstring entry =
      L"\"" + (install_folder() / L"tesselwick_app.exe").wstring() + L"\" --open-at-login";
  ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, kRunKey, L"Tesselwick", REG_SZ, entry.c_str(),
                            static_cast<DWORD>((entry.size() + 1) * sizeof(wchar_t))),
            ERROR_SUCCESS);
  const std::optional<std::wstring> product = installed_product();
  ASSERT_TRUE(product);
  InstalledApp running;
  ASSERT_EQ(msiexec(L"/x", *product), std::optional<DWORD>(0));
  EXPECT_EQ(running.ended(60000), std::optional<DWORD>(0)) << "the running copy was not closed";
  EXPECT_THAT(installed_versions(), ::testing::IsEmpty());
  for (const std::wstring& name : kInstalledFiles) {
    EXPECT_FALSE(fs::exists(install_folder() / name)) << narrow(name);
  }
  EXPECT_FALSE(fs::exists(install_folder()));
  EXPECT_FALSE(fs::exists(start_menu_shortcut()));
  EXPECT_FALSE(rename_pending());
  EXPECT_EQ(RegGetValueW(HKEY_CURRENT_USER, kRunKey, L"Tesselwick", RRF_RT_ANY, nullptr, nullptr,
                         nullptr),
            ERROR_FILE_NOT_FOUND);
}

// Installing the next version by hand while the installed one runs closes it, and the new files
// are in place at once.
TEST_F(PackageUnderWine, AHandInstallOverARunningCopyReplacesItWithoutAReboot) {
  ASSERT_EQ(msiexec(L"/i", package_), std::optional<DWORD>(0));
  {
    InstalledApp running;
    ASSERT_NE(running.main_window(), nullptr);
    ASSERT_EQ(msiexec(L"/i", next_package_), std::optional<DWORD>(0));
    EXPECT_EQ(running.ended(60000), std::optional<DWORD>(0)) << "the running copy was not closed";
  }
  EXPECT_THAT(installed_versions(), ::testing::ElementsAre(next_version_));
  EXPECT_FALSE(rename_pending());
  EXPECT_THAT(leftovers(), ::testing::IsEmpty());
  InstalledApp restarted;
  const Ran status = bridge_status(restarted.pid());
  EXPECT_THAT(status.output, ::testing::HasSubstr("\"version\":\"" + narrow(next_version_) + "\""));
}

}  // namespace
