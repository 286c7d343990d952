#pragma once
// The client end of the application's control endpoint.

#include <memory>
#include <string>

#include "protocol/frame.h"
#include "protocol/result.h"

namespace tw::ctl {

// Opens `path` (POSIX: a Unix stream socket; Windows: a named pipe). The stream closes the
// connection when destroyed. Failures carry the system error text.
Result<std::unique_ptr<protocol::ByteStream>> connect_control_endpoint(const std::string& path);

}  // namespace tw::ctl
