#pragma once
// Which component commands a page may invoke, from which window and from which kind of page:
// a fixed set compiled into the program, consulted for every invocation.

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tw::runtime {

enum class ExecutionContext { kLocal, kRemote };

struct CapabilityEntry {
  ExecutionContext context = ExecutionContext::kLocal;
  std::string remote_url_pattern;  // remote entries only
  std::vector<std::string> windows;
  std::vector<std::string> webviews;
  std::optional<std::uint64_t> scope;
  bool operator==(const CapabilityEntry&) const = default;
};

struct CommandScope {
  std::vector<nlohmann::ordered_json> allow;
  std::vector<nlohmann::ordered_json> deny;
};

struct CapabilitySet {
  std::map<std::string, std::vector<CapabilityEntry>, std::less<>> allowed;
  std::map<std::string, std::vector<CapabilityEntry>, std::less<>> denied;
  std::map<std::uint64_t, CommandScope> command_scopes;
  std::map<std::string, CommandScope, std::less<>> component_scopes;
  bool app_permissions = false;
};

// The application's set.
const CapabilitySet& capability_set();

// Where the invoking page comes from: the application's own content, or a page at `url`.
struct PageOrigin {
  bool local = false;
  std::string url;
};

// The shell's own host. Its origin is the one whose pages count as the application's:
// "vorra://vorra.localhost" under WebKitGTK, which serves its own scheme, and
// "http://vorra.localhost" under WebView2, whose view answers every request for it itself (no
// such request reaches the network).
inline constexpr std::string_view kShellHost = "vorra.localhost";
std::string_view shell_origin();
// The address of a configured window URL: "index.html" is the root of the shell's origin.
std::string app_page_uri(std::string_view url);
// True for the shell's origin and anything below it, nothing else.
bool is_shell_page(std::string_view uri);

// The entries that admit the command, or "Command <name> not allowed by ACL". Commands outside
// "plugin:" pass with no entries unless the page is remote or the set governs them.
Result<std::vector<CapabilityEntry>> check_invocation(const CapabilitySet& set,
                                                      std::string_view command,
                                                      std::string_view window_label,
                                                      std::string_view webview_label,
                                                      const PageOrigin& origin);

// "*" matches any run of characters, "/" included; everything else matches itself.
bool glob_match(std::string_view pattern, std::string_view text);

// The opener's test: admitted by the scopes (the component's and those the entries name), and
// only for the default handler. "Not allowed to open url <url>" (+ " with <program>").
Status check_open_url(const CapabilitySet& set, const std::vector<CapabilityEntry>& entries,
                      std::string_view url, const std::optional<std::string>& with);

}  // namespace tw::runtime
