#pragma once
// Around the output relay of exec children: ending a child's whole process tree.

#include <cstddef>

namespace tw::host {

// Bytes read from a child's stream before they go out as one channel message.
inline constexpr std::size_t kRelayBufferBytes = 16384;

// Ends the process and everything it started; never fails, also for a process that is gone.
// Windows: taskkill /PID <pid> /T /F. POSIX: the child leads its own process group, which is
// killed whole.
void kill_process_tree(unsigned long pid);

}  // namespace tw::host
