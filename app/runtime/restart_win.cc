/*
 * Keeps at most one pending install behind a mutex: install_at_restart sets it and
 * start_program_again takes it and clears it. Without a pending install the program starts
 * directly. With one, start_waiter makes sure a waiter copy sits beside the package, then starts
 * it with only two inherited handles: a SYNCHRONIZE handle to this process and, when there is one,
 * this process's standard error. Once the pending install is taken, a later restart starts the
 * program at once unless install_at_restart is called again.
 */
#include "app/runtime/restart_win.h"

#include <windows.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "app/platform/process.h"
#include "base/os_error.h"
#include "base/wide_text.h"

namespace tw::runtime {

namespace {

struct PendingInstall {
  std::filesystem::path package;
  std::wstring interface_switch;
};

// Guards `pending`; every function that reads or writes it holds this lock.
std::mutex pending_mutex;
std::optional<PendingInstall> pending;

// Reads and clears in one locked step, so a given install reaches at most one restart.
std::optional<PendingInstall> take_pending() {
  std::lock_guard lock(pending_mutex);
  return std::exchange(pending, std::nullopt);
}

// Starts `program` and closes the returned process and thread handles at once, so nothing here
// waits on the child. A non-empty `inherited` is passed as a handle list, which limits inheritance
// to exactly those handles instead of every inheritable handle in this process. A non-null `error`
// becomes the child's standard error and needs to be in `inherited` to be valid there.
Status start_process(const std::wstring& program, std::wstring command,
                     const std::vector<HANDLE>& inherited, HANDLE error) {
  SIZE_T size = 0;
  // This first call only reports the size the list needs; it is expected to fail, so its result is
  // not checked.
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::string storage(size, '\0');
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
  // With no handles to hand on, bInheritHandles is false, the plain STARTUPINFO size is used, and
  // no attribute list is initialized or deleted.
  const bool inherit = !inherited.empty();
  if (inherit) {
    if (!InitializeProcThreadAttributeList(attributes, 1, 0, &size)) return last_os_error();
    if (!UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                   const_cast<HANDLE*>(inherited.data()),
                                   inherited.size() * sizeof(HANDLE), nullptr, nullptr)) {
      // The error is taken before the cleanup call, so that call cannot overwrite it.
      Error failed = last_os_error();
      DeleteProcThreadAttributeList(attributes);
      return failed;
    }
  }
  STARTUPINFOEXW startup{};
  // The list is read only when cb is the extended size and EXTENDED_STARTUPINFO_PRESENT is set, as
  // on the CreateProcessW call below.
  startup.StartupInfo.cb = inherit ? sizeof startup : sizeof startup.StartupInfo;
  startup.lpAttributeList = inherit ? attributes : nullptr;
  if (error != nullptr) {
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdError = error;
  }
  PROCESS_INFORMATION process{};
  // A default Status is success; it changes only when CreateProcessW fails.
  Status started;
  if (!CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, inherit,
                      inherit ? EXTENDED_STARTUPINFO_PRESENT : 0, nullptr, nullptr,
                      &startup.StartupInfo, &process)) {
    started = last_os_error();
  } else {
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
  }
  if (inherit) DeleteProcThreadAttributeList(attributes);
  return started;
}

// An inheritable copy of `handle` (with its own access when `access` is 0), or null.
HANDLE inheritable(HANDLE handle, DWORD access) {
  HANDLE copy = nullptr;
  // With `access` 0 the copy keeps the source's access, as for standard error. Otherwise it gets
  // only `access`; for this process that is SYNCHRONIZE, which is enough for the waiter to wait on
  // it.
  if (!DuplicateHandle(GetCurrentProcess(), handle, GetCurrentProcess(), &copy, access, TRUE,
                       access == 0 ? DUPLICATE_SAME_ACCESS : 0)) {
    return nullptr;
  }
  return copy;
}

// The waiter inherits a handle to this process, which it waits on, and this process's standard
// error, where it reports a failed install; nothing else.
Status start_waiter(const PendingInstall& install, const std::string& program,
                    const std::string& command, const std::filesystem::path& waiter_folder) {
  // An existing regular file beside the package, such as one placed by stage_restart_waiter, is
  // reused; otherwise the waiter is copied from `waiter_folder`.
  const std::filesystem::path copy = install.package.parent_path() / kRestartWaiterName;
  std::error_code ignored;
  if (!std::filesystem::is_regular_file(copy, ignored) &&
      !CopyFileW((waiter_folder / kRestartWaiterName).c_str(), copy.c_str(), FALSE)) {
    return last_os_error().with_context("could not copy the restart waiter");
  }
  // GetCurrentProcess returns a pseudo-handle that means nothing in another process, so a real
  // inheritable duplicate is made. An inherited handle keeps its value in the child, which is why
  // the number is written on the command line.
  HANDLE self = inheritable(GetCurrentProcess(), SYNCHRONIZE);
  if (self == nullptr) return last_os_error();
  // A program started without one has none to hand on.
  const HANDLE own_error = GetStdHandle(STD_ERROR_HANDLE);
  HANDLE error = own_error != nullptr && own_error != INVALID_HANDLE_VALUE
                     ? inheritable(own_error, 0)
                     : nullptr;
  std::vector<HANDLE> inherited{self};
  if (error != nullptr) inherited.push_back(error);
  // The waiter's own name on its command line is never read.
  const std::string line = windows_command_line(
      "tesselwick_restart", {"--install", std::to_string(reinterpret_cast<std::uintptr_t>(self)),
                             to_utf8(install.package.wstring()).value_or(""),
                             to_utf8(install.interface_switch).value_or(""), program, command});
  Status started = start_process(copy.wstring(), to_wide(line), inherited, error);
  // This process's copies are closed whether or not the start succeeded; a started child keeps its
  // own inherited ones.
  for (HANDLE handle : inherited) CloseHandle(handle);
  return started;
}

}  // namespace

// A later call replaces any install that is already pending.
void install_at_restart(std::filesystem::path package, std::wstring interface_switch) {
  std::lock_guard lock(pending_mutex);
  pending = PendingInstall{std::move(package), std::move(interface_switch)};
}

Status stage_restart_waiter(const std::filesystem::path& folder) {
  TW_ASSIGN_OR_RETURN(const std::string program, current_executable_path());
  const std::filesystem::path beside =
      std::filesystem::path(to_wide(program)).parent_path() / kRestartWaiterName;
  // Without one beside the program, the restart says so when it comes.
  std::error_code ignored;
  // When there is no waiter beside the program, this returns success without copying.
  if (!std::filesystem::is_regular_file(beside, ignored)) return {};
  if (!CopyFileW(beside.c_str(), (folder / kRestartWaiterName).c_str(), FALSE)) {
    return last_os_error().with_context("could not copy the restart waiter");
  }
  return {};
}

bool restart_waits_for_installer() {
  std::lock_guard lock(pending_mutex);
  return pending.has_value();
}

Status start_program_again(const std::string& program, const std::vector<std::string>& arguments,
                           const std::filesystem::path& waiter_folder) {
  const std::string command = windows_command_line(program, arguments);
  auto install = take_pending();
  // With no pending install, nothing is inherited and standard error is not redirected.
  if (!install) return start_process(to_wide(program), to_wide(command), {}, nullptr);
  return start_waiter(*install, program, command, waiter_folder);
}

}  // namespace tw::runtime
