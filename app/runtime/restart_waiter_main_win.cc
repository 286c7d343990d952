// tesselwick_restart: waits for an installer to end, then starts the program again. Arguments:
// the installer's inherited process handle, the program's path and its whole command line.

#include <windows.h>

#include <shellapi.h>

#include <cstdint>
#include <cwchar>

int main() {
  int count = 0;
  LPWSTR* arguments = CommandLineToArgvW(GetCommandLineW(), &count);
  if (arguments == nullptr || count != 4) return 2;
  wchar_t* end = nullptr;
  const auto value = std::wcstoull(arguments[1], &end, 10);
  if (end == arguments[1] || *end != L'\0') return 2;
  HANDLE installer = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(value));
  // Whatever the installer's outcome, the program (new or old) runs again.
  WaitForSingleObject(installer, INFINITE);
  CloseHandle(installer);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(arguments[2], arguments[3], nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                      &startup, &process)) {
    return 1;
  }
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return 0;
}
