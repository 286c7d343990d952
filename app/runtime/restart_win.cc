#include "app/runtime/restart_win.h"

#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>

#include "app/platform/process.h"
#include "base/os_error.h"
#include "base/wide_text.h"

namespace tw::runtime {

namespace {

struct PendingInstaller {
  HANDLE process = nullptr;
  std::filesystem::path folder;
};

std::mutex pending_mutex;
std::optional<PendingInstaller> pending;

std::optional<PendingInstaller> take_pending() {
  std::lock_guard lock(pending_mutex);
  return std::exchange(pending, std::nullopt);
}

Status start_process(const std::wstring& program, std::wstring command, BOOL inherit,
                     LPPROC_THREAD_ATTRIBUTE_LIST attributes) {
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = attributes != nullptr ? sizeof startup : sizeof startup.StartupInfo;
  startup.lpAttributeList = attributes;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, inherit,
                      attributes != nullptr ? EXTENDED_STARTUPINFO_PRESENT : 0, nullptr, nullptr,
                      &startup.StartupInfo, &process)) {
    return last_os_error();
  }
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return {};
}

// The waiter inherits the installer's handle and nothing else.
Status start_waiter(const PendingInstaller& installer, const std::string& program,
                    const std::string& command, const std::filesystem::path& waiter_folder) {
  const std::filesystem::path copy = installer.folder / kRestartWaiterName;
  std::error_code ignored;
  if (!std::filesystem::is_regular_file(copy, ignored) &&
      !CopyFileW((waiter_folder / kRestartWaiterName).c_str(), copy.c_str(), FALSE)) {
    return last_os_error().with_context("could not copy the restart waiter");
  }
  if (!SetHandleInformation(installer.process, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) {
    return last_os_error();
  }
  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::string storage(size, '\0');
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
  if (!InitializeProcThreadAttributeList(attributes, 1, 0, &size)) return last_os_error();
  HANDLE inherited = installer.process;
  Status started;
  if (!UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, &inherited,
                                 sizeof inherited, nullptr, nullptr)) {
    started = last_os_error();
  } else {
    // The waiter's own name on its command line is never read.
    const std::string line = windows_command_line(
        "tesselwick_restart",
        {std::to_string(reinterpret_cast<std::uintptr_t>(installer.process)), program, command});
    started = start_process(copy.wstring(), to_wide(line), TRUE, attributes);
  }
  DeleteProcThreadAttributeList(attributes);
  return started;
}

}  // namespace

void restart_after_installer(HANDLE installer, std::filesystem::path folder) {
  std::lock_guard lock(pending_mutex);
  if (pending) CloseHandle(pending->process);
  pending = PendingInstaller{installer, std::move(folder)};
}

Status stage_restart_waiter(const std::filesystem::path& folder) {
  TW_ASSIGN_OR_RETURN(const std::string program, current_executable_path());
  const std::filesystem::path beside =
      std::filesystem::path(to_wide(program)).parent_path() / kRestartWaiterName;
  // Without one beside the program, the restart says so when it comes.
  std::error_code ignored;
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
  auto installer = take_pending();
  if (!installer) return start_process(to_wide(program), to_wide(command), FALSE, nullptr);
  Status started = start_waiter(*installer, program, command, waiter_folder);
  CloseHandle(installer->process);
  return started;
}

}  // namespace tw::runtime
