/*
 * Builds the options for the child process of one exec request: the chosen shell with the command
 * as its arguments, all three streams piped, and its own process group killed on drop. When a
 * control client was found, it also adds the bridge variables and a PATH that puts the client's
 * folder and the Edge folders ahead of the inherited entries. The two-argument overload reads the
 * application's PATH, picks the shell from it and hands both to the four-argument one.
 * exec_refusal runs before the spawn and reports a missing process-group facility to the server's
 * and the client's standard error.
 */
#include "app/host/ssh_exec.h"

#include <cstdint>
#include <cstdio>
#include <filesystem>

#include "app/host/powershell.h"
#include "base/environment.h"
#include "base/utf8.h"
#include "base/utf8_path.h"

namespace tw::host {

std::optional<std::string> exec_child_path(const std::string& client_folder,
                                           const std::vector<std::string>& edge_folders,
                                           std::optional<std::string_view> current) {
  const SearchPathSyntax syntax = platform_search_path_syntax();
  std::vector<std::string> entries{client_folder};
  entries.insert(entries.end(), edge_folders.begin(), edge_folders.end());
  // An absent PATH is split as the empty string, which yields one empty entry, so the joined value
  // ends with the separator: "/opt/tw/bin:/edge/a:/edge/b:".
  for (auto& e : split_search_path(current ? *current : std::string_view(), syntax)) {
    entries.push_back(std::move(e));
  }
  // Nothing comes back when an entry cannot be written in the platform's syntax, such as a ':'
  // inside a POSIX entry; the caller then sets no PATH, and the child keeps the inherited one.
  return join_search_path(entries, syntax);
}

ProcessOptions exec_process_options(std::string_view command_bytes, const ExecContext& context,
                                    const std::string& program,
                                    std::optional<std::string_view> current_path) {
  ProcessOptions options;
  options.program = program;
  // Bytes that are not valid UTF-8 become U+FFFD, so "echo \xFF" reaches the shell as "echo "
  // followed by EF BF BD.
  options.arguments = shell_arguments(program, decode_utf8_lossy(command_bytes));
  options.pipe_stdin = true;
  options.pipe_stdout = true;
  options.pipe_stderr = true;
  options.own_process_group = true;
  options.kill_on_drop = true;
  if (context.cli_path) {
    options.environment.emplace_back("TESSELWICK_BRIDGE_CLI", *context.cli_path);
    options.environment.emplace_back("TESSELWICK_BRIDGE_SOCKET", context.bridge_socket);
    const auto folder = utf8_path(*context.cli_path).parent_path();
    // A bare client name such as "tesselwickctl" has no parent folder, so the two bridge variables
    // are set but PATH is not.
    if (!folder.empty()) {
      const auto edge = context.edge_folders ? context.edge_folders() : std::vector<std::string>{};
      if (auto path = exec_child_path(path_utf8(folder), edge, current_path)) {
        options.environment.emplace_back("PATH", std::move(*path));
      }
    }
  }
  return options;
}

ProcessOptions exec_process_options(std::string_view command_bytes, const ExecContext& context) {
  const auto path = environment_variable("PATH");
  const std::optional<std::string_view> current =
      path ? std::optional<std::string_view>(*path) : std::nullopt;
  return exec_process_options(command_bytes, context, find_powershell_on(current), current);
}

std::optional<std::string> exec_refusal(const ProcessOptions& options) {
  // Only a child that asks for its own process group needs the facility checked.
  if (!options.own_process_group) return std::nullopt;
  Status available = process_groups_available();
  if (available) return std::nullopt;
  // The cause is written twice: once as a single line on the server's stderr, and once in the
  // returned text that the client receives.
  const std::string& cause = available.error().message;
  const std::string line = "Tesselwick desktop SSH server could not run a command: " + cause + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  return "Tesselwick could not run this command: " + cause + "\n";
}

}  // namespace tw::host
