#include "app/control/dispatch.h"

namespace tw::control {

void run_windows_control_thread(Receiver<ControlJob> jobs, Desktop& desktop) {
  while (auto job = jobs.receive()) {
    // A requester that has gone away no longer wants its reply; it is dropped.
    (void)job->reply.send(dispatch_control_request(job->request, desktop));
  }
}

}  // namespace tw::control
