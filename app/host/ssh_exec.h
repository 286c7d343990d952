#pragma once
// The child process of one exec request on the desktop SSH server.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/platform/process.h"

namespace tw::host {

// What every exec child of the server gets in its environment.
struct ExecContext {
  std::string bridge_socket;            // the control pipe name
  std::optional<std::string> cli_path;  // the control client, when it was found at start
  // The Edge application folders (find_msedge), asked anew for every request.
  std::function<std::vector<std::string>()> edge_folders;
};

// The child's PATH: the client's folder, the Edge folders, then the entries of `current`
// (absent counts as empty). Nothing when the value cannot be written.
std::optional<std::string> exec_child_path(const std::string& client_folder,
                                           const std::vector<std::string>& edge_folders,
                                           std::optional<std::string_view> current);

// `program` is what find_powershell chose; `current_path` the application's PATH now.
ProcessOptions exec_process_options(std::string_view command_bytes, const ExecContext& context,
                                    const std::string& program,
                                    std::optional<std::string_view> current_path);

// The same with the application's own PATH and find_powershell.
ProcessOptions exec_process_options(std::string_view command_bytes, const ExecContext& context);

// When the child cannot be started because a helper of the application is missing: the text for
// the client's standard error. The cause also goes to the application's standard error, as one
// line. Nothing when the request may go on.
std::optional<std::string> exec_refusal(const ProcessOptions& options);

}  // namespace tw::host
