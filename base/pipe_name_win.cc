/*
 * Windows control endpoint: a named pipe keyed by process id, with no folder.
 */
#include <windows.h>

#include "base/pipe_name.h"

namespace tw {

std::string control_pipe_folder() {
  return {};
}

std::string control_pipe_name() {
  return "\\\\.\\pipe\\tesselwick-control-" + std::to_string(GetCurrentProcessId());
}

}  // namespace tw
