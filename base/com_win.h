#pragma once
// COM on the calling thread (Windows only).

namespace tw {

// The shell's ShellExecute family may hand the work to extensions and association handlers,
// which need COM on the calling thread: initialises it there once (single-threaded apartment,
// no OLE1 DDE), until the thread ends. A thread that already has COM keeps its own.
void initialize_com_for_shell();

}  // namespace tw
