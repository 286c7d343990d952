/*
 * Builds the application context from compiled-in build settings: the single main window, the
 * developer-tools flag, the development server address, the updater plugin configuration, the
 * package info, the default icon and the embedded assets. build_app_context fails if the
 * development address does not parse as an http(s) URL or the version text is not a semantic
 * version. The one-argument overload supplies the build's own settings and version.
 */
#include "app/shell/config.h"

#include <charconv>

#include "app/shell/icons.h"
#include "build_config.h"

namespace tw::shell {

namespace {

// Checked by parses_as_http_url each time a context is built.
constexpr std::string_view kDevelopmentServer = "http://localhost:1420";

bool parses_as_http_url(std::string_view text) {
  std::string_view rest;
  if (text.starts_with("http://")) {
    rest = text.substr(7);
  } else if (text.starts_with("https://")) {
    rest = text.substr(8);
  } else {
    return false;
  }
  // The authority ends at the first '/', '?' or '#', or at the end of the text when there is none.
  const auto end = rest.find_first_of("/?#");
  const std::string_view authority = rest.substr(0, end);
  if (authority.empty()) return false;
  const auto colon = authority.rfind(':');
  if (colon == std::string_view::npos) return true;
  const std::string_view port = authority.substr(colon + 1);
  unsigned value = 0;
  const auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  return colon > 0 && !port.empty() && ec == std::errc() && ptr == port.data() + port.size() &&
         value <= 65535;
}

// Settings of the main window; fields not set here, such as resizable, keep WindowConfig's
// defaults.
runtime::WindowConfig main_window() {
  runtime::WindowConfig w;
  w.label = std::string(runtime::kMainWindowLabel);
  w.create = true;
  w.url = "index.html";
  w.title = "Tesselwick";
  w.width = 960;
  w.height = 680;
  w.min_width = 760;
  w.min_height = 560;
  w.center = true;
  w.focus = true;
  w.visible = true;
  w.decorations = true;
  w.drag_drop_enabled = false;
  w.use_https_scheme = false;
  w.incognito = false;
  w.zoom_hotkeys_enabled = false;
  w.browser_extensions_enabled = false;
  w.javascript_disabled = false;
  w.general_autofill_enabled = true;
  return w;
}

}  // namespace

// Filled once from the build's macros.
const BuildSettings& build_settings() {
  static const BuildSettings settings{
      TESSELWICK_BUILD_IDENTIFIER, TESSELWICK_BUILD_SERVICE_ADDRESS, TESSELWICK_BUILD_SITE_ADDRESS,
      TESSELWICK_BUILD_UPDATE_ENDPOINT, TESSELWICK_BUILD_UPDATER_PUBKEY};
  return settings;
}

bool is_development(const runtime::AppConfig& config) {
  return config.identifier == kDevelopmentIdentifier;
}

Result<runtime::AppContext> build_app_context(runtime::EmbeddedAssets assets) {
  return build_app_context(std::move(assets), build_settings(), TESSELWICK_BUILD_VERSION);
}

// The development address is checked before the version is parsed, so a bad address is reported
// even when the version is also invalid.
Result<runtime::AppContext> build_app_context(runtime::EmbeddedAssets assets,
                                              const BuildSettings& settings,
                                              std::string_view version_text) {
  runtime::AppContext context;
  runtime::AppConfig& config = context.config;
  config.identifier = settings.identifier;
  config.product_name = "Tesselwick";
  config.version = std::string(version_text);
  config.windows.push_back(main_window());
  config.developer_tools = is_development(config);
  config.dev_url = std::string(kDevelopmentServer);
  if (!parses_as_http_url(config.dev_url)) {
    return make_error("The development server address \"" + config.dev_url + "\" is not a URL.");
  }
  // ordered_json keeps insertion order, so the dump lists endpoints, pubkey, windows in that
  // order.
  nlohmann::ordered_json updater = nlohmann::ordered_json::object();
  updater["endpoints"] = nlohmann::ordered_json::array({settings.update_endpoint});
  updater["pubkey"] = settings.updater_public_key;
  updater["windows"] = {{"installMode", "quiet"}};
  config.plugins = nlohmann::ordered_json::object();
  config.plugins["updater"] = std::move(updater);

  auto version = runtime::parse_semver(version_text);
  if (!version) return version.error();
  // The authors field is empty.
  context.package = runtime::PackageInfo{"Tesselwick", *version, "",
                                         "Tesselwick native application", "tesselwick_app"};
  context.default_window_icon = default_window_icon();
  context.assets = std::make_shared<const runtime::EmbeddedAssets>(std::move(assets));
  return context;
}

}  // namespace tw::shell
