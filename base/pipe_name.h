#pragma once

#include <string>

namespace tw::base {

// The application's control endpoint for its own process id. Windows: the named pipe
// "\\.\pipe\tesselwick-control-<pid>". POSIX: a socket "tesselwick-control-<pid>" in
// $XDG_RUNTIME_DIR, or in /tmp/tesselwick-<uid> when that is not set.
std::string control_pipe_name();

// The folder that holds the POSIX socket (empty on Windows).
std::string control_pipe_folder();

}  // namespace tw::base
