#pragma once
// The shell that runs exec requests, and the search-path rules its environment is built with.
//
// Windows: "pwsh.exe" when PATH has it, else "powershell.exe", PATH entries split at ';' with
// double quotes. Elsewhere: "pwsh" when PATH has it, else "/bin/sh -c" without the UTF-8
// prefix; PATH entries split at ':' with no quoting.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tw::host {

inline constexpr std::string_view kUtf8OutputPrefix =
    "$OutputEncoding = [Console]::OutputEncoding = [System.Text.UTF8Encoding]::new(); ";

struct SearchPathSyntax {
  char separator;
  bool quoted;  // a separator inside double quotes belongs to the entry; quotes are removed
};

SearchPathSyntax platform_search_path_syntax();

// An absent value is one empty entry; an empty entry stands for the current directory.
std::vector<std::string> split_search_path(std::optional<std::string_view> value,
                                           SearchPathSyntax syntax);
// Nothing when an entry cannot be written in the syntax (quoted: it holds a double quote;
// unquoted: it holds the separator).
std::optional<std::string> join_search_path(const std::vector<std::string>& entries,
                                            SearchPathSyntax syntax);

// The bare program name to start, looked up on the given PATH value.
std::string find_powershell_on(std::optional<std::string_view> path_value);
// The same for the application's current PATH.
std::string find_powershell();

// Everything after the program: the PowerShell switches and the prefixed command text, or
// "-c" and the command text for the POSIX fallback shell.
std::vector<std::string> shell_arguments(std::string_view program, std::string_view command);

// Platform names, for the tests.
std::string_view powershell_file_name();
std::string_view fallback_shell();

}  // namespace tw::host
