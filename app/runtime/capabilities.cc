/*
 * Builds the program's fixed capability set and checks invocations against it.
 * build_capability_set turns a table of components and commands into
 * "plugin:<component>|<command>" keys. Each key admits window "main" for local pages. It also adds
 * the opener's URL scope; capability_set builds all this once. check_invocation refuses denied
 * keys, collects the entries whose context and window or webview pattern fit, and decides whether
 * an empty match refuses. check_open_url tests a URL against the scopes of those entries and the
 * opener's own scope, using the same glob_match.
 */
#include "app/runtime/capabilities.h"

#include <vector>

namespace tw::runtime {

namespace {

struct Grant {
  std::string_view component;
  std::vector<std::string_view> commands;
};

// What window "main" is granted, resolved from the components' permissions: the core default
// set, window set_size and start_dragging, app version once more on its own, the process, store,
// updater and macOS-permission defaults, and the opener's open_url with its default URLs.
// Nothing of the autostart plug-in.
const std::vector<Grant>& grants() {
  // "window" and "app" each appear twice. The second "app" row repeats "version", so that key gets
  // two identical entries.
  static const std::vector<Grant> list = {
      {"app",
       {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
        "supports_multiple_windows", "vorra_version", "version"}},
      {"event", {"emit", "emit_to", "listen", "unlisten"}},
      {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
      {"menu",
       {"append",
        "create_default",
        "get",
        "insert",
        "is_checked",
        "is_enabled",
        "items",
        "new",
        "popup",
        "prepend",
        "remove",
        "remove_at",
        "set_accelerator",
        "set_as_app_menu",
        "set_as_help_menu_for_nsapp",
        "set_as_window_menu",
        "set_as_windows_menu_for_nsapp",
        "set_checked",
        "set_enabled",
        "set_icon",
        "set_text",
        "text"}},
      {"path",
       {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
        "resolve_directory"}},
      {"resources", {"close"}},
      {"tray",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
        "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path",
        "set_title", "set_tooltip", "set_visible"}},
      {"webview",
       {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
      {"window",
       {"activity_name",      "available_monitors", "current_monitor", "cursor_position",
        "get_all_windows",    "inner_position",     "inner_size",      "internal_toggle_maximize",
        "is_always_on_top",   "is_closable",        "is_decorated",    "is_enabled",
        "is_focused",         "is_fullscreen",      "is_maximizable",  "is_maximized",
        "is_minimizable",     "is_minimized",       "is_resizable",    "is_visible",
        "monitor_from_point", "outer_position",     "outer_size",      "primary_monitor",
        "scale_factor",       "scene_identifier",   "theme",           "title"}},
      {"window", {"set_size", "start_dragging"}},
      {"app", {"version"}},
      {"process", {"exit", "restart"}},
      {"store",
       {"clear", "delete", "entries", "get", "get_store", "has", "keys", "length", "load", "reload",
        "reset", "save", "set", "values"}},
      {"updater", {"check", "download", "download_and_install", "install"}},
      {"macos-permissions",
       {"check_accessibility_permission", "check_camera_permission",
        "check_full_disk_access_permission", "check_input_monitoring_permission",
        "check_microphone_permission", "check_screen_recording_permission",
        "request_accessibility_permission", "request_camera_permission",
        "request_full_disk_access_permission", "request_input_monitoring_permission",
        "request_microphone_permission", "request_screen_recording_permission"}},
      {"opener", {"open_url"}},
  };
  return list;
}

CapabilitySet build_capability_set() {
  CapabilitySet set;
  // Local context, no remote pattern, window "main" only, no webview patterns, no scope id.
  const CapabilityEntry main_window{ExecutionContext::kLocal, "", {"main"}, {}, std::nullopt};
  for (const Grant& grant : grants()) {
    for (std::string_view command : grant.commands) {
      std::string key = "plugin:" + std::string(grant.component) + "|" + std::string(command);
      // operator[] creates the key on first use and appends on later ones; that is how a command
      // listed twice collects two entries.
      set.allowed[key].push_back(main_window);
    }
  }
  CommandScope opener;
  for (const char* url : {"mailto:*", "tel:*", "http://*", "https://*"}) {
    // Each value is an object with a "url" string, which is the one shape url_pattern accepts.
    opener.allow.push_back(nlohmann::ordered_json{{"url", url}});
  }
  set.component_scopes.emplace("opener", std::move(opener));
  set.app_permissions = false;
  return set;
}

bool any_glob(const std::vector<std::string>& patterns, std::string_view text) {
  for (const std::string& pattern : patterns) {
    if (glob_match(pattern, text)) return true;
  }
  return false;
}

std::string refusal(std::string_view command) {
  return "Command " + std::string(command) + " not allowed by ACL";
}

// The "url" value of a scope entry; entries of any other shape admit nothing.
const std::string* url_pattern(const nlohmann::ordered_json& value) {
  if (!value.is_object()) return nullptr;
  const auto it = value.find("url");
  if (it == value.end() || !it->is_string()) return nullptr;
  // The pointer refers into the JSON value and stays valid only while that value lives.
  return it->get_ptr<const std::string*>();
}

}  // namespace

const CapabilitySet& capability_set() {
  // Built on the first call and shared after that; the language runs this initialization once,
  // even when callers are concurrent.
  static const CapabilitySet set = build_capability_set();
  return set;
}

std::string app_page_uri(std::string_view url) {
  // So "index.html" and "" both give "<origin>/", while "about.html" gives "<origin>/about.html".
  if (url == "index.html" || url.empty()) return std::string(shell_origin()) + "/";
  return std::string(shell_origin()) + "/" + std::string(url);
}

bool is_shell_page(std::string_view uri) {
  const std::string_view prefix = shell_origin();
  if (!uri.starts_with(prefix)) return false;
  const std::string_view rest = uri.substr(prefix.size());
  // Whatever follows the origin must start with '/', '?' or '#'. "<origin>.evil/" and
  // "<origin>:80/" fail on '.' and ':'. The prefix test is case-sensitive.
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

bool glob_match(std::string_view pattern, std::string_view text) {
  std::size_t p = 0, t = 0;
  // star remembers the last '*' and resume the text position it has swallowed up to. On a mismatch
  // that star takes one more character. Trace "a*b*c" against "aXbYbc": the first star takes "X",
  // the second tries "" and then "Y" before "c" fails on "b", then takes "Yb" and "c" matches.
  // Against "aXbYb" the text runs out while "c" is left, so the result is false.
  std::size_t star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

Result<std::vector<CapabilityEntry>> check_invocation(const CapabilitySet& set,
                                                      std::string_view command,
                                                      std::string_view window_label,
                                                      std::string_view webview_label,
                                                      const PageOrigin& origin) {
  // A key present in denied refuses, whatever its entries are, before allowed is looked at.
  if (set.denied.find(command) != set.denied.end()) return make_error(refusal(command));

  std::vector<CapabilityEntry> matching;
  if (const auto it = set.allowed.find(command); it != set.allowed.end()) {
    for (const CapabilityEntry& entry : it->second) {
      // Local entries fit only local pages. Remote entries fit only non-local pages whose URL
      // their pattern matches.
      const bool context_matches =
          entry.context == ExecutionContext::kLocal
              ? origin.local
              : !origin.local && glob_match(entry.remote_url_pattern, origin.url);
      if (!context_matches) continue;
      if (any_glob(entry.windows, window_label) || any_glob(entry.webviews, webview_label)) {
        matching.push_back(entry);
      }
    }
  }

  // Only in these cases does an empty match refuse. A local page calling a command outside
  // "plugin:" passes with no entries while app_permissions is false.
  const bool needs_access = command.starts_with("plugin:") || !origin.local || set.app_permissions;
  if (needs_access && matching.empty()) return make_error(refusal(command));
  return matching;
}

Status check_open_url(const CapabilitySet& set, const std::vector<CapabilityEntry>& entries,
                      std::string_view url, const std::optional<std::string>& with) {
  // Scope ids from the entries count only if command_scopes has them; the opener's component scope
  // is always added.
  std::vector<const CommandScope*> scopes;
  for (const CapabilityEntry& entry : entries) {
    if (!entry.scope) continue;
    if (const auto it = set.command_scopes.find(*entry.scope); it != set.command_scopes.end()) {
      scopes.push_back(&it->second);
    }
  }
  if (const auto it = set.component_scopes.find("opener"); it != set.component_scopes.end()) {
    scopes.push_back(&it->second);
  }

  bool denied = false;
  bool admitted = false;
  for (const CommandScope* scope : scopes) {
    // A match in any deny list refuses, even when an allow pattern also matches.
    for (const auto& value : scope->deny) {
      const std::string* pattern = url_pattern(value);
      if (pattern != nullptr && glob_match(*pattern, url)) denied = true;
    }
    for (const auto& value : scope->allow) {
      const std::string* pattern = url_pattern(value);
      if (pattern == nullptr || !glob_match(*pattern, url)) continue;
      // A value that carries only "url" admits the default handler, never a named program.
      if (!with) admitted = true;
    }
  }
  if (admitted && !denied) return {};
  std::string text = "Not allowed to open url " + std::string(url);
  if (with) text += " with " + *with;
  return make_error(std::move(text));
}

}  // namespace tw::runtime
