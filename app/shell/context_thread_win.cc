#include <windows.h>

#include "app/shell/app.h"
#include "base/os_error.h"

namespace tw::shell {

namespace {

struct ThreadStart {
  std::string name;
  std::function<void()> body;
};

DWORD WINAPI thread_main(LPVOID raw) {
  auto* start = static_cast<ThreadStart*>(raw);
  // SetThreadDescription exists from Windows 10 1607 on; older systems keep the thread unnamed.
  using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  auto set = reinterpret_cast<SetDescription>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
  if (set != nullptr) {
    const std::wstring wide(start->name.begin(), start->name.end());  // ASCII names
    set(GetCurrentThread(), wide.c_str());
  }
  start->body();
  return 0;
}

}  // namespace

Status run_on_thread_with_stack(std::string_view name, std::size_t stack_size,
                                std::function<void()> body) {
  ThreadStart start{std::string(name), std::move(body)};
  // The size reserves the stack; without the flag it would only be committed up front.
  HANDLE thread = CreateThread(nullptr, stack_size, thread_main, &start,
                               STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (thread == nullptr) return last_os_error();
  WaitForSingleObject(thread, INFINITE);
  CloseHandle(thread);
  return {};
}

}  // namespace tw::shell
