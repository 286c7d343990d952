#include <windows.h>

#include "base/thread_name.h"

namespace tw {

void set_current_thread_name(const std::string& name) {
  // SetThreadDescription exists from Windows 10 1607 on; older systems keep the thread unnamed.
  using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
  if (kernel == nullptr) return;
  auto set = reinterpret_cast<SetDescription>(
      reinterpret_cast<void*>(GetProcAddress(kernel, "SetThreadDescription")));
  if (set == nullptr) return;
  const std::wstring wide(name.begin(), name.end());  // the names are ASCII
  set(GetCurrentThread(), wide.c_str());
}

}  // namespace tw
