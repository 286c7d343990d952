#pragma once
// Around the output relay of exec children: ending a child's whole process tree.

#include <cstddef>

namespace tw::host {

// Bytes read from a child's stream before they go out as one channel message.
inline constexpr std::size_t kRelayBufferBytes = 16384;

// Windows: ends the process and everything it started with taskkill /PID <pid> /T /F; never
// fails, also for a process that is gone. POSIX has no such call by id: an exec child's
// supervisor ends its tree (Process::kill_tree), so no id that may have been reused is used.
void kill_process_tree(unsigned long pid);

}  // namespace tw::host
