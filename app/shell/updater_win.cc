// Installing an update on Windows: the package is a Windows Installer file. It is written to a
// folder of its own under the temporary folder and kept for the restart the page asks for next,
// which hands it to the restart waiter: msiexec runs with the configured user interface level
// once this program has ended, since it replaces the program's files. The next start removes the
// folder and reports a failure the waiter recorded there.

#include <windows.h>

#include <tlhelp32.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <mutex>

#include "app/platform/uuid.h"
#include "app/runtime/restart_win.h"
#include "app/shell/updater.h"
#include "base/os_error.h"
#include "base/user_security_win.h"
#include "base/wide_text.h"

namespace tw::shell {

namespace {

constexpr std::wstring_view kUpdateFolderPrefix = L"tesselwick-update-";

std::mutex earlier_mutex;
std::optional<Error> earlier_failure;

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

Result<std::wstring> temporary_folder() {
  wchar_t temp[MAX_PATH + 1];
  const DWORD length = GetTempPathW(MAX_PATH + 1, temp);
  if (length == 0 || length > MAX_PATH) {
    return last_os_error().with_context("the temporary folder is unknown");
  }
  return std::wstring(temp, length);
}

std::vector<std::filesystem::path> earlier_update_folders() {
  std::vector<std::filesystem::path> folders;
  auto temp = temporary_folder();
  if (!temp) return folders;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(*temp, ignored)) {
    if (entry.is_directory(ignored) &&
        entry.path().filename().wstring().starts_with(kUpdateFolderPrefix)) {
      folders.push_back(entry.path());
    }
  }
  return folders;
}

bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  return _wcsicmp(a.wstring().c_str(), b.wstring().c_str()) == 0;
}

// The waiters still running from `folders` (the one that started this program is about to end).
std::vector<HANDLE> running_waiters(const std::vector<std::filesystem::path>& folders) {
  std::vector<HANDLE> waiters;
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return waiters;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot, &entry); more;
       more = Process32NextW(snapshot, &entry)) {
    if (_wcsicmp(entry.szExeFile, runtime::kRestartWaiterName) != 0) continue;
    HANDLE process =
        OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ProcessID);
    if (process == nullptr) continue;
    wchar_t image[MAX_PATH + 1];
    DWORD size = MAX_PATH + 1;
    const bool ours =
        QueryFullProcessImageNameW(process, 0, image, &size) &&
        std::any_of(folders.begin(), folders.end(), [&](const std::filesystem::path& folder) {
          return same_path(std::filesystem::path(std::wstring(image, size)).parent_path(), folder);
        });
    if (ours) {
      waiters.push_back(process);
    } else {
      CloseHandle(process);
    }
  }
  CloseHandle(snapshot);
  return waiters;
}

// Waits for `waiters` (a bounded time, or until stopped), then removes `folders`.
void remove_when_done(std::vector<HANDLE> waiters,
                      const std::vector<std::filesystem::path>& folders, std::stop_token stop) {
  HANDLE stopped = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  {
    std::stop_callback wake(stop, [stopped] { SetEvent(stopped); });
    const ULONGLONG deadline = GetTickCount64() + runtime::kCloseTimeoutMs;
    for (HANDLE waiter : waiters) {
      const ULONGLONG now = GetTickCount64();
      const HANDLE events[] = {waiter, stopped};
      if (stopped != nullptr && now < deadline) {
        WaitForMultipleObjects(2, events, FALSE, static_cast<DWORD>(deadline - now));
      }
      CloseHandle(waiter);
    }
  }
  if (stopped != nullptr) CloseHandle(stopped);
  std::error_code ignored;
  for (const auto& folder : folders) std::filesystem::remove_all(folder, ignored);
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

  auto temp = temporary_folder();
  if (!temp) return install_failure(std::move(temp).error());
  auto id = new_uuid_v4();
  if (!id) return install_failure(std::move(id).error());
  const std::wstring folder = *temp + std::wstring(kUpdateFolderPrefix) + to_wide(*id);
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

  // This program still runs the files msiexec replaces: it runs at the restart, once this
  // process has ended.
  runtime::install_at_restart(path, interface_switch(settings.install_mode));
  return InstallOutcome::kInstallsAtRestart;
}

void finish_earlier_updates(ThreadGroup& threads) {
  const std::vector<std::filesystem::path> folders = earlier_update_folders();
  if (folders.empty()) return;
  for (const auto& folder : folders) {
    std::ifstream record(folder / runtime::kInstallFailureRecord, std::ios::binary);
    std::string text(std::istreambuf_iterator<char>(record), {});
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    if (text.empty()) continue;
    std::lock_guard lock(earlier_mutex);
    earlier_failure = make_error(text);
  }
  threads.spawn("tesselwick-update-cleanup",
                [waiters = running_waiters(folders), folders](std::stop_token stop) mutable {
                  remove_when_done(std::move(waiters), folders, stop);
                });
}

Status earlier_install_outcome() {
  std::lock_guard lock(earlier_mutex);
  if (!earlier_failure) return {};
  Error failure = std::move(*earlier_failure);
  earlier_failure.reset();
  return failure;
}

}  // namespace tw::shell
