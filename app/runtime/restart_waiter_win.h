#pragma once
// What the application and its restart waiter, tesselwick_restart.exe, agree on: the waiter's
// two tasks and their arguments, the record it leaves when an update's installer fails, and the
// window through which it asks a running application to quit.
//   tesselwick_restart --install <process> <package> <ui switch> <program> <command line>
//     waits until the application's process (an inherited handle) has ended, runs msiexec on the
//     package, then starts the program with its command line
//   tesselwick_restart --close <folder>
//     asks every application running from the folder to quit and waits for them (the package
//     runs this before it replaces or removes the folder's files)

namespace tw::runtime {

inline constexpr wchar_t kRestartWaiterName[] = L"tesselwick_restart.exe";
inline constexpr wchar_t kInstallTask[] = L"--install";
inline constexpr wchar_t kCloseTask[] = L"--close";
// Left beside the package when msiexec fails; one line, the failure's text.
inline constexpr wchar_t kInstallFailureRecord[] = L"install-failure.txt";
// The application's hidden top-level window: WM_CLOSE to it quits as the tray's Quit does.
inline constexpr wchar_t kShellTaskWindowClass[] = L"TesselwickShellTasks";
// How long the close waits for the applications to end.
inline constexpr unsigned kCloseTimeoutMs = 30000;

}  // namespace tw::runtime
