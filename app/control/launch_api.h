#pragma once
// Starting programs and opening addresses: the shell-execute primitive of the desktop layer
// (ShellExecuteExW "open" on Windows; posix_spawnp on Linux), and the pieces the launch and
// browser handlers share.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/control/window_list_api.h"

namespace tw::control {

inline constexpr int kLaunchPollLooks = 30;
inline constexpr int kLaunchPollDelayMs = 100;
inline constexpr int kNavigateSelectDelayMs = 75;
inline constexpr int kNavigateConfirmDelayMs = 25;

// A process HANDLE (a pid on Linux); 0 is none.
using ProcessHandle = std::uintptr_t;

struct ShellExecution {
  OsCall call;
  ProcessHandle process = 0;  // none, also when the shell handed the file to a running program
};

class LaunchApi {
 public:
  virtual ~LaunchApi() = default;
  // The execution record: verb "open", SEE_MASK_NOCLOSEPROCESS | SEE_MASK_FLAG_NO_UI, no window,
  // no directory, SW_SHOWNOACTIVATE.
  virtual ShellExecution shell_execute(const std::string& file,
                                       const std::optional<std::string>& parameters) = 0;
  virtual std::uint32_t process_id(ProcessHandle process) = 0;  // GetProcessId
  virtual OsCall close_handle(ProcessHandle process) = 0;
  virtual void sleep_ms(int milliseconds) = 0;
};

// The last component of `target` read as a Windows path, or the whole target when it has none
// (it ends in ".." or is a root).
std::string launch_target_name(std::string_view target);

// `parameters` split into arguments as CommandLineToArgvW splits everything after the program.
std::vector<std::string> split_command_line(std::string_view parameters);

// The URL with the characters that could change what a command line says percent-encoded:
// C0 controls, space, double quote, "<", ">", backquote and DEL.
std::string escape_url_for_shell(std::string_view url);

// The Edge application folders that hold a regular file msedge.exe, under `ProgramFiles` and
// `ProgramFiles(x86)`, in that order. Any thread.
std::vector<std::filesystem::path> find_msedge();

// The value of an environment variable as a path; nothing when it is not set.
std::optional<std::filesystem::path> environment_path(const char* name);

}  // namespace tw::control
