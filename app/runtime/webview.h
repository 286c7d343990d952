#pragma once
// The web view of a window (WebKitGTK): the application's pages from the shell's own scheme, a
// persistent profile in the application data directory. The front end's command bridge hooks
// in here (install it in create_web_view, before the page loads).

#include <webkit2/webkit2.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "app/runtime/app_config.h"
#include "app/runtime/assets.h"
#include "app/runtime/webview_shell.h"

namespace tw::runtime {

// The shell's own scheme (its origin: shell_origin()); the page is served at its root.
inline constexpr std::string_view kAppScheme = "vorra";

struct WebViewOptions {
  std::filesystem::path profile_directory;
  std::shared_ptr<const EmbeddedAssets> assets;
  const WindowConfig* window = nullptr;
  App* app = nullptr;
};

// One web context for every window of the process (scheme and profile live there).
Result<WebKitWebContext*> app_web_context(const WebViewOptions& options);
// A new view in that context, with its page loading.
Result<WebKitWebView*> create_web_view(const WebViewOptions& options);

}  // namespace tw::runtime
