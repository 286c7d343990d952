#pragma once
// Starting the program again on Windows, an update's installer first when one is pending. The
// installer may only run once this process has ended (it replaces the program's files, which a
// running program keeps in use), so the restart hands the package to a small waiter,
// tesselwick_restart.exe, and this process ends: the waiter waits for it, runs msiexec, and
// starts the program when msiexec is done (restart_waiter_win.h).

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "app/runtime/restart_waiter_win.h"
#include "base/result.h"

namespace tw::runtime {

// Keeps `package` (a verified Windows Installer file) for the next restart, which has msiexec
// install it with `interface_switch` ("/quiet", "/passive" or "/qb"). The waiter runs from a copy
// beside the package (a folder only the user may write), since the installer replaces the
// program folder's files.
void install_at_restart(std::filesystem::path package, std::wstring interface_switch);

// Copies the waiter from beside this program into `folder`, the package's, before the package is
// handed on. Nothing to copy is no error here: the restart reports it.
Status stage_restart_waiter(const std::filesystem::path& folder);

// Whether a restart would install an update first, and so start the program only once its
// installer has ended.
bool restart_waits_for_installer();

// Starts `program` with `arguments` (UTF-8): at once, or, when an update is pending, from the
// waiter beside the package (copied from `waiter_folder` when missing), which starts it once this
// process has ended and the installer has run.
Status start_program_again(const std::string& program, const std::vector<std::string>& arguments,
                           const std::filesystem::path& waiter_folder);

}  // namespace tw::runtime
