// tesselwick_restart: installs an update once the application has ended and starts it again, or
// closes the running applications of a folder before the package replaces its files
// (restart_waiter_win.h has the arguments). A small program of its own, so that it outlives the
// application and runs from outside the folder the installer replaces.

#include <windows.h>

#include <shellapi.h>

#include <cstdint>
#include <cwchar>
#include <string>
#include <vector>

#include "app/runtime/restart_waiter_win.h"

namespace {

using tw::runtime::kCloseTimeoutMs;
using tw::runtime::kInstallFailureRecord;
using tw::runtime::kShellTaskWindowClass;

std::wstring system_folder() {
  wchar_t system[MAX_PATH + 1];
  const UINT length = GetSystemDirectoryW(system, MAX_PATH + 1);
  return length > 0 && length <= MAX_PATH ? std::wstring(system, length) : L"";
}

std::wstring folder_of(const std::wstring& path) {
  const auto end = path.find_last_of(L"\\/");
  return end == std::wstring::npos ? L"" : path.substr(0, end);
}

// The failure goes to the standard error the application handed on, and beside the package,
// where the application finds it at its next start.
void report_failure(const std::string& text) {
  const std::string line = text + "\n";
  DWORD written = 0;
  HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
  if (error != nullptr && error != INVALID_HANDLE_VALUE) {
    WriteFile(error, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
  }
  wchar_t self[MAX_PATH + 1];
  const DWORD length = GetModuleFileNameW(nullptr, self, MAX_PATH + 1);
  if (length == 0 || length > MAX_PATH) return;
  const std::wstring record = folder_of(std::wstring(self, length)) + L"\\" + kInstallFailureRecord;
  HANDLE file = CreateFileW(record.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  WriteFile(file, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
  CloseHandle(file);
}

bool known_interface_switch(const std::wstring& value) {
  return value == L"/quiet" || value == L"/passive" || value == L"/qb";
}

// msiexec on the package; its failure is reported, the program starts all the same.
void run_installer(const std::wstring& package, const std::wstring& interface_switch) {
  const std::wstring program = system_folder() + L"\\msiexec.exe";
  std::wstring command =
      L"\"" + program + L"\" /i \"" + package + L"\" " + interface_switch + L" /norestart";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                      &startup, &process)) {
    report_failure("Could not install the update: msiexec could not be started (os error " +
                   std::to_string(GetLastError()) + ").");
    return;
  }
  CloseHandle(process.hThread);
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD code = 1;
  GetExitCodeProcess(process.hProcess, &code);
  CloseHandle(process.hProcess);
  if (code != 0) {
    report_failure("Could not install the update: msiexec ended with exit code " +
                   std::to_string(code) + ".");
  }
}

int install(LPWSTR* arguments) {
  wchar_t* end = nullptr;
  const auto value = std::wcstoull(arguments[2], &end, 10);
  if (end == arguments[2] || *end != L'\0' || !known_interface_switch(arguments[4])) return 2;
  HANDLE application = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(value));
  // msiexec replaces the application's files only once nothing runs them.
  WaitForSingleObject(application, INFINITE);
  CloseHandle(application);
  run_installer(arguments[3], arguments[4]);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(arguments[5], arguments[6], nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                      &startup, &process)) {
    return 1;
  }
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return 0;
}

// Whether `process` runs a program from `folder` (either with or without its last backslash).
bool runs_from(HANDLE process, std::wstring folder) {
  wchar_t image[MAX_PATH + 1];
  DWORD size = MAX_PATH + 1;
  if (!QueryFullProcessImageNameW(process, 0, image, &size)) return false;
  while (!folder.empty() && (folder.back() == L'\\' || folder.back() == L'/')) folder.pop_back();
  return _wcsicmp(folder_of(std::wstring(image, size)).c_str(), folder.c_str()) == 0;
}

int close_applications(const std::wstring& folder) {
  std::vector<HANDLE> closing;
  for (HWND window = FindWindowExW(nullptr, nullptr, kShellTaskWindowClass, nullptr);
       window != nullptr; window = FindWindowExW(nullptr, window, kShellTaskWindowClass, nullptr)) {
    DWORD pid = 0;
    GetWindowThreadProcessId(window, &pid);
    HANDLE process = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (process == nullptr) continue;
    if (runs_from(process, folder) && PostMessageW(window, WM_CLOSE, 0, 0)) {
      closing.push_back(process);
    } else {
      CloseHandle(process);
    }
  }
  const ULONGLONG deadline = GetTickCount64() + kCloseTimeoutMs;
  int result = 0;
  for (HANDLE process : closing) {
    const ULONGLONG now = GetTickCount64();
    const DWORD left = now < deadline ? static_cast<DWORD>(deadline - now) : 0;
    if (WaitForSingleObject(process, left) != WAIT_OBJECT_0) result = 1;
    CloseHandle(process);
  }
  return result;
}

}  // namespace

int main() {
  int count = 0;
  LPWSTR* arguments = CommandLineToArgvW(GetCommandLineW(), &count);
  if (arguments == nullptr || count < 2) return 2;
  const std::wstring task = arguments[1];
  if (task == tw::runtime::kInstallTask && count == 7) return install(arguments);
  if (task == tw::runtime::kCloseTask && count == 3) return close_applications(arguments[2]);
  return 2;
}
