#pragma once
// The application's configuration, compiled in, and the generated application context built
// from it once at start-up.

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/shell/embedded_assets.h"
#include "app/shell/image.h"
#include "base/result.h"

namespace tw::shell {

inline constexpr std::string_view kReleaseIdentifier = "com.tesselwick.vorra";
inline constexpr std::string_view kDevelopmentIdentifier = "local.tesselwick.vorra";
inline constexpr std::string_view kMainWindowLabel = "main";
inline constexpr std::string_view kOpenAtLoginArgument = "--open-at-login";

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
  bool javascript_disabled = false;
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
  // Plug-in name to settings; only "updater".
  nlohmann::ordered_json plugins;
  // No content-security policy is configured.
  std::optional<std::string> csp;
};

// The values the build chooses (CMake cache settings).
struct BuildSettings {
  std::string identifier;
  std::string service_address;
  std::string site_address;
  std::string update_endpoint;
  std::string updater_public_key;
};
const BuildSettings& build_settings();

struct AppContext {
  AppConfig config;
  PackageInfo package;
  RgbaImage default_window_icon;
  std::shared_ptr<const EmbeddedAssets> assets;
};

// Builds the context for the build's identifier; takes the asset value as it is.
Result<AppContext> build_app_context(EmbeddedAssets assets);
// The same for a chosen configuration source (tests).
Result<AppContext> build_app_context(EmbeddedAssets assets, const BuildSettings& settings,
                                     std::string_view version_text);

// True only for the development identifier.
bool is_development(const AppConfig& config);

}  // namespace tw::shell
