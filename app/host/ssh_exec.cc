#include "app/host/ssh_exec.h"

#include <cstdint>
#include <filesystem>

#include "app/host/powershell.h"
#include "base/environment.h"
#include "base/utf8_path.h"

namespace tw::host {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the valid sequence at `i`, or 0 with `skip` set to the invalid subpart's length.
std::size_t valid_sequence(std::string_view s, std::size_t i, std::size_t& skip) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(i);
  skip = 1;
  if (b0 < 0x80) return 1;
  std::size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) {
      skip = k;
      return 0;
    }
    const unsigned char b = byte(i + k);
    const unsigned char min = k == 1 ? lo : 0x80;
    const unsigned char max = k == 1 ? hi : 0xBF;
    if (b < min || b > max) {
      skip = k;
      return 0;
    }
  }
  return need + 1;
}

}  // namespace

std::string decode_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t skip = 0;
    const std::size_t n = valid_sequence(bytes, i, skip);
    if (n > 0) {
      out.append(bytes.substr(i, n));
      i += n;
    } else {
      out.append(kReplacement);
      i += skip;
    }
  }
  return out;
}

std::optional<std::string> exec_child_path(const std::string& client_folder,
                                           const std::vector<std::string>& edge_folders,
                                           std::optional<std::string_view> current) {
  const SearchPathSyntax syntax = platform_search_path_syntax();
  std::vector<std::string> entries{client_folder};
  entries.insert(entries.end(), edge_folders.begin(), edge_folders.end());
  for (auto& e : split_search_path(current ? *current : std::string_view(), syntax)) {
    entries.push_back(std::move(e));
  }
  return join_search_path(entries, syntax);
}

ProcessOptions exec_process_options(std::string_view command_bytes, const ExecContext& context,
                                    const std::string& program,
                                    std::optional<std::string_view> current_path) {
  ProcessOptions options;
  options.program = program;
  options.arguments = shell_arguments(program, decode_utf8_lossy(command_bytes));
  options.pipe_stdin = true;
  options.pipe_stdout = true;
  options.pipe_stderr = true;
  options.own_process_group = true;
  options.kill_on_drop = true;
  if (context.cli_path) {
    options.environment.emplace_back("TESSELWICK_BRIDGE_CLI", *context.cli_path);
    options.environment.emplace_back("TESSELWICK_BRIDGE_SOCKET", context.bridge_socket);
    const auto folder = base::utf8_path(*context.cli_path).parent_path();
    if (!folder.empty()) {
      const auto edge = context.edge_folders ? context.edge_folders() : std::vector<std::string>{};
      if (auto path = exec_child_path(base::path_utf8(folder), edge, current_path)) {
        options.environment.emplace_back("PATH", std::move(*path));
      }
    }
  }
  return options;
}

ProcessOptions exec_process_options(std::string_view command_bytes, const ExecContext& context) {
  const auto path = base::environment_variable("PATH");
  const std::optional<std::string_view> current =
      path ? std::optional<std::string_view>(*path) : std::nullopt;
  return exec_process_options(command_bytes, context, find_powershell_on(current), current);
}

}  // namespace tw::host
