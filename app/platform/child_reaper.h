#pragma once
// The process's one reaper: children nobody waits for any more are collected by a single
// thread once they end, so none stays a zombie and no thread is started per child.

#include <string>
#include <vector>

#include "app/platform/process.h"
#include "base/owned_thread.h"

namespace tw {

// A child left running; the reaper waits for it (a grouped one through its supervisor).
void reap_when_done(Process child);
// A child started by other means than Process (POSIX: its process id).
void reap_when_done(unsigned long pid);

// Ends the reaper's thread; children still running then are left to the system. The names of
// threads that did not end by the deadline.
std::vector<std::string> stop_child_reaper(ThreadDeadline deadline);

}  // namespace tw
