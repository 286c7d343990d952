/*
 * POSIX control endpoint: a socket path in the runtime folder, ending in this process's id.
 */
#include <unistd.h>

#include <cstdlib>

#include "base/pipe_name.h"

namespace tw {

std::string control_pipe_folder() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  // Only an absolute path is taken.
  if (runtime != nullptr && runtime[0] == '/') return runtime;
  return "/tmp/tesselwick-" + std::to_string(getuid());
}

std::string control_pipe_name() {
  return control_pipe_folder() + "/tesselwick-control-" + std::to_string(getpid());
}

}  // namespace tw
