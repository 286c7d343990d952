/*
 * Tests the capability set and its checks. It checks the exact keys and entries granted, and which
 * invocations pass or are refused for local and remote pages and for windows other than "main". It
 * also checks how a denial, app_permissions or a remote entry change the outcome, plus the
 * opener's URL scope, the glob matcher and which URIs count as the shell's own. Cases that change
 * the set work on a copy.
 */
#include "app/runtime/capabilities.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include <set>

namespace tw::runtime {
namespace {

// A local page has no URL to match; the built set has no remote entries, so the remote page
// matches none.
const PageOrigin kLocal{true, ""};
const PageOrigin kRemote{false, "https://elsewhere.example/page"};

TEST(CapabilitySet, AdmitsExactlyTheGrantedKeysOfWindowMain) {
  const CapabilitySet& set = capability_set();
  std::size_t entries = 0;
  std::map<std::string, int> per_component;
  for (const auto& [key, list] : set.allowed) {
    entries += list.size();
    ASSERT_TRUE(key.starts_with("plugin:")) << key;
    // Seven is the length of "plugin:", so this takes the text up to '|', e.g. "window" from
    // "plugin:window|set_size".
    per_component[key.substr(7, key.find('|') - 7)]++;
    for (const CapabilityEntry& entry : list) {
      EXPECT_EQ(entry, (CapabilityEntry{ExecutionContext::kLocal, "", {"main"}, {}, std::nullopt}))
          << key;
    }
  }
  // There are 127 distinct keys but 128 entries because "plugin:app|version" is granted twice.
  // Window's 30 are the 28 of its first row plus set_size and start_dragging.
  EXPECT_EQ(set.allowed.size(), 127u);
  EXPECT_EQ(entries, 128u);
  EXPECT_EQ(set.allowed.at("plugin:app|version").size(), 2u);
  const std::map<std::string, int> expected = {
      {"app", 8},       {"event", 4},  {"image", 5}, {"macos-permissions", 12},
      {"menu", 22},     {"opener", 1}, {"path", 8},  {"process", 2},
      {"resources", 1}, {"store", 14}, {"tray", 12}, {"updater", 4},
      {"webview", 4},   {"window", 30}};
  EXPECT_EQ(per_component, expected);
  EXPECT_TRUE(set.denied.empty());
  EXPECT_TRUE(set.command_scopes.empty());
  EXPECT_FALSE(set.app_permissions);
  ASSERT_EQ(set.component_scopes.size(), 1u);
  const CommandScope& opener = set.component_scopes.at("opener");
  EXPECT_EQ(nlohmann::ordered_json(opener.allow).dump(),
            R"([{"url":"mailto:*"},{"url":"tel:*"},{"url":"http://*"},{"url":"https://*"}])");
  EXPECT_TRUE(opener.deny.empty());
}

TEST(CapabilityCheck, AdmitsAndRefusesAsTheSetSays) {
  struct Case {
    std::string command;
    std::string window;
    PageOrigin origin;
    bool admitted;
    std::size_t entries;
  };
  // The refusals cover commands granted to no one, the autostart component that the table leaves
  // out, a window other than "main", a remote page, and a component name in the wrong case, since
  // keys compare exactly.
  const Case cases[] = {
      {"plugin:window|set_size", "main", kLocal, true, 1},
      {"plugin:window|start_dragging", "main", kLocal, true, 1},
      {"plugin:app|version", "main", kLocal, true, 2},
      {"plugin:updater|download", "main", kLocal, true, 1},
      {"plugin:updater|install", "main", kLocal, true, 1},
      {"plugin:macos-permissions|check_accessibility_permission", "main", kLocal, true, 1},
      {"plugin:window|close", "main", kLocal, false, 0},
      {"plugin:window|set_position", "main", kLocal, false, 0},
      {"plugin:window|hide", "main", kLocal, false, 0},
      {"plugin:opener|reveal_item_in_dir", "main", kLocal, false, 0},
      {"plugin:autostart|enable", "main", kLocal, false, 0},
      {"plugin:autostart|disable", "main", kLocal, false, 0},
      {"plugin:autostart|is_enabled", "main", kLocal, false, 0},
      {"plugin:window|set_size", "settings", kLocal, false, 0},
      {"plugin:app|version", "main", kRemote, false, 0},
      {"plugin:Window|set_size", "main", kLocal, false, 0},
      // The application's own commands pass for local pages only, without entries.
      {"get_connection_enabled", "main", kLocal, true, 0},
      {"no_such_command", "main", kLocal, true, 0},
      {"get_connection_enabled", "main", kRemote, false, 0},
  };
  for (const Case& c : cases) {
    // The window label is also passed as the webview label; the set has no webview patterns, so
    // only the window decides.
    auto result = check_invocation(capability_set(), c.command, c.window, c.window, c.origin);
    ASSERT_EQ(result.ok(), c.admitted) << c.command << " in " << c.window;
    if (result) {
      EXPECT_EQ(result->size(), c.entries) << c.command;
    } else {
      EXPECT_EQ(result.error().message, "Command " + c.command + " not allowed by ACL");
    }
  }
}

TEST(CapabilityCheck, DeniedListAndAppPermissionsGovern) {
  CapabilitySet set = capability_set();
  // The same entry stays in allowed, yet the denial alone refuses.
  set.denied["plugin:app|version"].push_back(set.allowed.at("plugin:app|version").front());
  EXPECT_EQ(check_invocation(set, "plugin:app|version", "main", "main", kLocal).error().message,
            "Command plugin:app|version not allowed by ACL");
  set.app_permissions = true;
  // With app_permissions set, an application command needs a matching entry, and this one has
  // none.
  EXPECT_FALSE(check_invocation(set, "get_connection_enabled", "main", "main", kLocal));
  // A remote entry admits only pages its pattern matches.
  set.allowed["plugin:app|name"].push_back(
      CapabilityEntry{ExecutionContext::kRemote, "https://elsewhere.example/*", {"main"}, {}, {}});
  EXPECT_TRUE(check_invocation(set, "plugin:app|name", "main", "main", kRemote));
  EXPECT_FALSE(check_invocation(set, "plugin:app|name", "main", "main",
                                PageOrigin{false, "https://other.example/"}));
}

TEST(OpenerScope, AdmitsTheFourSchemesForTheDefaultHandlerOnly) {
  // The opener's entries carry no scope id, so only the component scope decides.
  const auto& entries = capability_set().allowed.at("plugin:opener|open_url");
  for (const char* url : {"https://tesselwick.com/privacy", "https://x", "http://127.0.0.1:9/a?b",
                          "mailto:someone@example.com", "tel:+4912345"}) {
    EXPECT_TRUE(check_open_url(capability_set(), entries, url, std::nullopt)) << url;
  }
  struct Refusal {
    std::string url;
    std::optional<std::string> with;
    std::string text;
  };
  // Matching is case-sensitive and anchored at the start, so an uppercase scheme or a leading
  // space fails. Naming a program fails even for a URL that would otherwise pass.
  const Refusal refusals[] = {
      {"file:///etc/passwd", std::nullopt, "Not allowed to open url file:///etc/passwd"},
      {"HTTPS://tesselwick.com/", std::nullopt, "Not allowed to open url HTTPS://tesselwick.com/"},
      {" https://x", std::nullopt, "Not allowed to open url  https://x"},
      {"javascript:alert(1)", std::nullopt, "Not allowed to open url javascript:alert(1)"},
      {"https://tesselwick.com/terms", "firefox",
       "Not allowed to open url https://tesselwick.com/terms with firefox"},
      {"file:///etc/passwd", "sh", "Not allowed to open url file:///etc/passwd with sh"},
  };
  for (const Refusal& r : refusals) {
    auto checked = check_open_url(capability_set(), entries, r.url, r.with);
    ASSERT_FALSE(checked) << r.url;
    EXPECT_EQ(checked.error().message, r.text);
  }
}

TEST(OpenerScope, DenyPatternsWinAndCommandScopesAdd) {
  CapabilitySet set = capability_set();
  set.component_scopes.at("opener").deny.push_back({{"url", "https://blocked.example/*"}});
  set.command_scopes[7].allow.push_back({{"url", "ftp://*"}});
  std::vector<CapabilityEntry> entries = {
      CapabilityEntry{ExecutionContext::kLocal, "", {"main"}, {}, 7}};
  EXPECT_FALSE(check_open_url(set, entries, "https://blocked.example/x", std::nullopt));
  EXPECT_TRUE(check_open_url(set, entries, "ftp://files.example/", std::nullopt));
  // With no entries, scope 7 is never collected, and the URL fails.
  EXPECT_FALSE(check_open_url(set, {}, "ftp://files.example/", std::nullopt));
}

TEST(Glob, StarMatchesAnyRunIncludingSlashes) {
  EXPECT_TRUE(glob_match("main", "main"));
  EXPECT_FALSE(glob_match("main", "main2"));
  EXPECT_TRUE(glob_match("https://*", "https://a/b/c"));
  EXPECT_TRUE(glob_match("*", ""));
  EXPECT_TRUE(glob_match("a*b*c", "aXbYbc"));
  EXPECT_FALSE(glob_match("a*b*c", "aXbYb"));
  EXPECT_FALSE(glob_match("https://*", "http://a"));
}

TEST(ShellPage, OnlyTheShellsOwnOriginCounts) {
  const std::string origin(shell_origin());
  for (const std::string& uri : {origin, origin + "/", origin + "/index.html?x#y", origin + "#a"}) {
    EXPECT_TRUE(is_shell_page(uri)) << uri;
  }
  std::string shouted = origin;
  // An uppercased copy of the origin must fail, since the prefix test is case-sensitive.
  for (char& c : shouted) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string scheme = origin.substr(0, origin.find("://"));
  // "user@" breaks the prefix, and ":80" or ".evil" put a character other than '/', '?' or '#'
  // right after it.
  std::vector<std::string> refused = {origin + ".evil/",
                                      origin + ":80/",
                                      scheme + "://other/",
                                      scheme + "://user@vorra.localhost/",
                                      shouted + "/",
                                      "about:blank",
                                      ""};
  // The same host under the other schemes a web view knows.
  for (const char* other : {"vorra", "http", "https"}) {
    // The origin's own scheme is skipped, so the same host under each of the other schemes is
    // refused.
    if (scheme != other) refused.push_back(std::string(other) + "://vorra.localhost/");
  }
  for (const std::string& uri : refused) EXPECT_FALSE(is_shell_page(uri)) << uri;
  EXPECT_EQ(app_page_uri("index.html"), origin + "/");
}

}  // namespace
}  // namespace tw::runtime
