// Stands in for PowerShell under wine, whose powershell.exe does nothing: checks that it was
// called with the desktop SSH server's switches and UTF-8 prefix, then runs the command text
// as a command line and ends with its exit code.
#include <windows.h>

#include <cstring>
#include <cwchar>
#include <string>

namespace {

constexpr const wchar_t* kPrefix =
    L"$OutputEncoding = [Console]::OutputEncoding = [System.Text.UTF8Encoding]::new(); ";

int fail(const char* text) {
  DWORD n = 0;
  WriteFile(GetStdHandle(STD_ERROR_HANDLE), text, static_cast<DWORD>(std::strlen(text)), &n,
            nullptr);
  return 90;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const wchar_t* expected[] = {L"-NoLogo", L"-NoProfile", L"-NonInteractive", L"-Command"};
  if (argc != 6) return fail("pwsh stand-in: not five arguments\n");
  for (int i = 0; i < 4; ++i) {
    if (std::wcscmp(argv[i + 1], expected[i]) != 0) return fail("pwsh stand-in: wrong switch\n");
  }
  const std::wstring text = argv[5];
  const std::wstring prefix = kPrefix;
  if (text.compare(0, prefix.size(), prefix) != 0) return fail("pwsh stand-in: no UTF-8 prefix\n");
  std::wstring command = text.substr(prefix.size());
  if (command.empty()) return 0;

  STARTUPINFOW info{};
  info.cb = sizeof info;
  info.dwFlags = STARTF_USESTDHANDLES;
  info.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  info.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  info.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &info,
                      &pi)) {
    return fail("pwsh stand-in: the command did not start\n");
  }
  CloseHandle(pi.hThread);
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 1;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hProcess);
  return static_cast<int>(code);
}
