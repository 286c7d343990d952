/*
 * Ends a process and all its descendants by running taskkill with the tree (/T) and force (/F)
 * switches, and ignores whatever the run returns.
 */
#include <string>

#include "app/host/ssh_relay.h"
#include "app/platform/process.h"

namespace tw::host {

void kill_process_tree(unsigned long pid) {
  ProcessOptions options;
  options.program = "taskkill.exe";
  options.arguments = {"/PID", std::to_string(pid), "/T", "/F"};
  options.pipe_stdin = true;  // closed at once: an empty input
  options.pipe_stdout = true;
  options.pipe_stderr = true;
  (void)run_process(options);
}

}  // namespace tw::host
