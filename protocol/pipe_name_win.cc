/*
 * Returns no pipe folder, and a pipe name ending in the current process id.
 */
#include <windows.h>

#include "protocol/pipe_name.h"

namespace tw::protocol {

std::string control_pipe_folder() {
  return {};
}

std::string control_pipe_name() {
  return "\\\\.\\pipe\\tesselwick-control-" + std::to_string(GetCurrentProcessId());
}

}  // namespace tw::protocol
