/*
 * Sends SIGKILL to the whole process group whose id is pid.
 */
#include <signal.h>
#include <sys/types.h>

#include "app/host/ssh_relay.h"

namespace tw::host {

void kill_process_tree(unsigned long pid) {
  // A zero pid is ignored, because kill with zero would signal this process's own group.
  if (pid == 0) return;
  ::kill(-static_cast<pid_t>(pid), SIGKILL);
}

}  // namespace tw::host
