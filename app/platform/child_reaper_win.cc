#include "app/platform/child_reaper.h"

namespace tw {

// Closing a process handle is all Windows needs; nothing is left to collect.
void reap_when_done(Process) {}
void reap_when_done(unsigned long) {}

std::vector<std::string> stop_child_reaper(ThreadDeadline) {
  return {};
}

}  // namespace tw
