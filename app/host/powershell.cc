/*
 * Splits and joins PATH-style lists by a platform syntax, finds the shell on PATH, and builds its
 * arguments; the platform files supply the separator, the quoting and the names.
 */
#include "app/host/powershell.h"

#include <filesystem>
#include <system_error>

#include "base/environment.h"
#include "base/utf8_path.h"

namespace tw::host {

std::vector<std::string> split_search_path(std::optional<std::string_view> value,
                                           SearchPathSyntax syntax) {
  // Starts with one empty entry, so an absent or empty value gives one empty entry, and "a::b"
  // gives a, an empty entry, and b.
  std::vector<std::string> entries(1);
  if (!value) return entries;
  bool in_quotes = false;
  for (const char c : *value) {
    // E.g. with ';' and quoting, "C:\a;b";D gives C:\a;b and D.
    if (syntax.quoted && c == '"') {
      in_quotes = !in_quotes;
    } else if (c == syntax.separator && !in_quotes) {
      entries.emplace_back();
    } else {
      entries.back().push_back(c);
    }
  }
  return entries;
}

std::optional<std::string> join_search_path(const std::vector<std::string>& entries,
                                            SearchPathSyntax syntax) {
  std::string value;
  bool first = true;
  for (const auto& entry : entries) {
    if (!first) value.push_back(syntax.separator);
    first = false;
    const bool has_separator = entry.find(syntax.separator) != std::string::npos;
    if (!syntax.quoted) {
      if (has_separator) return std::nullopt;
      value += entry;
      continue;
    }
    // Quoting lets an entry hold the separator, but there is no way to write a quote itself.
    if (entry.find('"') != std::string::npos) return std::nullopt;
    if (has_separator) {
      value += '"' + entry + '"';
    } else {
      value += entry;
    }
  }
  return value;
}

std::string find_powershell_on(std::optional<std::string_view> path_value) {
  const auto file = powershell_file_name();
  for (const auto& entry : split_search_path(path_value, platform_search_path_syntax())) {
    std::error_code ec;
    const auto candidate = utf8_path(entry) / utf8_path(file);
    const auto status = std::filesystem::status(candidate, ec);
    // Only a non-directory counts, and a status error skips the entry; the bare name is returned,
    // so the lookup is left to process start.
    if (!ec && std::filesystem::exists(status) && !std::filesystem::is_directory(status)) {
      return std::string(file);
    }
  }
  return std::string(fallback_shell());
}

std::string find_powershell() {
  const auto path = environment_variable("PATH");
  return find_powershell_on(path ? std::optional<std::string_view>(*path) : std::nullopt);
}

std::vector<std::string> shell_arguments(std::string_view program, std::string_view command) {
  // Only a fallback starting with '/' is a POSIX shell; powershell.exe as the fallback takes the
  // PowerShell switches.
  if (program == fallback_shell() && fallback_shell().starts_with('/')) {
    return {"-c", std::string(command)};
  }
  std::string text(kUtf8OutputPrefix);
  text += command;
  return {"-NoLogo", "-NoProfile", "-NonInteractive", "-Command", std::move(text)};
}

}  // namespace tw::host
