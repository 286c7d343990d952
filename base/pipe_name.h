#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tw {

// The application's control endpoint for its own process id. Windows: the named pipe
// "\\.\pipe\tesselwick-control-<pid>". POSIX: a socket "tesselwick-control-<pid>" in
// $XDG_RUNTIME_DIR, or in /tmp/tesselwick-<uid> when that is not set.
std::string control_pipe_name();

// The process id at the end of a control endpoint's name ("...tesselwick-control-<pid>");
// nothing for any other name.
std::optional<unsigned long> control_pipe_process_id(std::string_view name);

// The folder that holds the POSIX socket (empty on Windows).
std::string control_pipe_folder();

}  // namespace tw
