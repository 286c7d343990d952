// Installing an update on Windows: the package is a Windows Installer file. It is written to a
// folder of its own under the temporary folder and handed to msiexec with the configured user
// interface level. The installer replaces this program, so the restart the page asks for next
// waits for it to end.

#include <windows.h>

#include <algorithm>
#include <cctype>

#include "app/platform/uuid.h"
#include "app/runtime/restart_win.h"
#include "app/shell/updater.h"
#include "base/os_error.h"
#include "base/user_security_win.h"
#include "base/wide_text.h"

namespace tw::shell {

namespace {

Error install_failure(Error cause) {
  cause.message = "Could not install the update: " + cause.message + ".";
  return cause;
}

// msiexec's user interface switch for the configured mode.
const wchar_t* interface_switch(std::string_view mode) {
  if (mode == "passive") return L"/passive";
  if (mode == "basicUi") return L"/qb";
  return L"/quiet";
}

Status write_package(const std::wstring& path, std::string_view content) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return last_os_error();
  while (!content.empty()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(content.size(), 1u << 20));
    DWORD written = 0;
    if (!WriteFile(file, content.data(), chunk, &written, nullptr)) {
      Error cause = last_os_error();
      CloseHandle(file);
      DeleteFileW(path.c_str());
      return cause;
    }
    content.remove_prefix(written);
  }
  if (!FlushFileBuffers(file)) {
    Error cause = last_os_error();
    CloseHandle(file);
    DeleteFileW(path.c_str());
    return cause;
  }
  CloseHandle(file);
  return {};
}

}  // namespace

Result<InstallOutcome> install_update(const UpdaterSettings& settings,
                                      const UpdateManifest& manifest, std::string_view package) {
  std::string name = package_file_name(manifest.url);
  std::string lower = name;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (!lower.ends_with(".msi")) {
    return install_failure(make_error("the package " + name + " is not a Windows Installer file"));
  }
  // The name goes into a command line: keep it to plain characters.
  std::replace_if(
      name.begin(), name.end(),
      [](unsigned char c) { return !(std::isalnum(c) || c == '.' || c == '-' || c == '_'); }, '_');

  wchar_t temp[MAX_PATH + 1];
  const DWORD temp_length = GetTempPathW(MAX_PATH + 1, temp);
  if (temp_length == 0 || temp_length > MAX_PATH) {
    return install_failure(last_os_error().with_context("the temporary folder is unknown"));
  }
  auto id = new_uuid_v4();
  if (!id) return install_failure(std::move(id).error());
  const std::wstring folder = std::wstring(temp) + L"tesselwick-update-" + to_wide(*id);
  // msiexec reads the package after this process has ended: only the user (and the installer
  // service) may change it in the meantime.
  auto security = UserOnlySecurity::create(false);
  if (!security) return install_failure(std::move(security).error());
  if (!CreateDirectoryW(folder.c_str(), (*security)->attributes())) {
    return install_failure(last_os_error());
  }
  const std::wstring path = folder + L"\\" + to_wide(name);
  if (auto written = write_package(path, package); !written) {
    RemoveDirectoryW(folder.c_str());
    return install_failure(std::move(written).error());
  }

  if (auto staged = runtime::stage_restart_waiter(folder); !staged) {
    DeleteFileW(path.c_str());
    RemoveDirectoryW(folder.c_str());
    return install_failure(std::move(staged).error());
  }

  wchar_t system[MAX_PATH + 1];
  const UINT system_length = GetSystemDirectoryW(system, MAX_PATH + 1);
  if (system_length == 0 || system_length > MAX_PATH) {
    return install_failure(last_os_error());
  }
  const std::wstring program = std::wstring(system) + L"\\msiexec.exe";
  std::wstring command = L"\"" + program + L"\" /i \"" + path + L"\" " +
                         interface_switch(settings.install_mode) + L" /norestart";
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                      &startup, &process)) {
    return install_failure(last_os_error());
  }
  CloseHandle(process.hThread);
  // The restart that follows waits for the installer, and its waiter runs from this folder.
  runtime::restart_after_installer(process.hProcess, folder);
  return InstallOutcome::kInstallerStarted;
}

}  // namespace tw::shell
