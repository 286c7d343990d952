#pragma once
// Starting the program again on Windows. After an installer has been started, the program may
// only start once that installer has ended (it replaces the program's files), and this process
// ends long before that: a small waiter, tesselwick_restart.exe from beside the program, holds
// the installer's process handle and starts the program when the installer is done.

#include <windows.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/result.h"

namespace tw::runtime {

inline constexpr wchar_t kRestartWaiterName[] = L"tesselwick_restart.exe";

// Keeps `installer` (a process handle, owned from now on) for the next restart, which waits for
// it. The waiter runs from a copy in `folder` (one only the user may write), since the installer
// replaces the program folder's files.
void restart_after_installer(HANDLE installer, std::filesystem::path folder);

// Copies the waiter from beside this program into `folder`, the one restart_after_installer will
// be given, before the installer starts: the installer removes the program folder's copy before
// it puts the new one there. Nothing to copy is no error here: the restart reports it.
Status stage_restart_waiter(const std::filesystem::path& folder);

// Whether a restart would wait for an installer.
bool restart_waits_for_installer();

// Starts `program` with `arguments` (UTF-8): at once, or, when an installer is pending, from the
// waiter found in `waiter_folder`.
Status start_program_again(const std::string& program, const std::vector<std::string>& arguments,
                           const std::filesystem::path& waiter_folder);

}  // namespace tw::runtime
