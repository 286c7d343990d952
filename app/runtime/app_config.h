#pragma once
// What the runtime is told about the application it runs: identifier, version, windows and
// package, built once at start-up by the application.

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/runtime/assets.h"
#include "app/runtime/image.h"
#include "base/result.h"

namespace tw::runtime {

// The window whose pages are the application's own content.
inline constexpr std::string_view kMainWindowLabel = "main";

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  bool operator==(const SemVer&) const = default;
};

// "major.minor.patch", digits only, no leading zeros (pre-release and build parts are not
// used by this application and are refused).
Result<SemVer> parse_semver(std::string_view text);

// The window record; fields the application does not set keep the shell's defaults.
struct WindowConfig {
  std::string label;
  bool create = true;
  std::string url;
  std::string title;
  double width = 800;
  double height = 600;
  std::optional<double> min_width;
  std::optional<double> min_height;
  bool center = false;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool fullscreen = false;
  bool maximized = false;
  bool focus = true;
  bool visible = true;
  bool decorations = true;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool drag_drop_enabled = true;
  bool use_https_scheme = false;
  bool incognito = false;
  bool zoom_hotkeys_enabled = false;
  bool browser_extensions_enabled = false;
  bool javascript_disabled = false;
  bool general_autofill_enabled = true;
};

struct PackageInfo {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string program_name;
};

struct AppConfig {
  std::string identifier;
  std::string product_name;
  std::string version;
  std::vector<WindowConfig> windows;
  // The development server the front end comes from in development runs (parsed, port 1420).
  std::string dev_url;
  // Plug-in name to its settings.
  nlohmann::ordered_json plugins;
  // No content-security policy is configured.
  std::optional<std::string> csp;
  // The web inspector; development builds only.
  bool developer_tools = false;
};

struct AppContext {
  AppConfig config;
  PackageInfo package;
  RgbaImage default_window_icon;
  std::shared_ptr<const EmbeddedAssets> assets;
};

}  // namespace tw::runtime
