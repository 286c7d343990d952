#pragma once
// The application's configuration, compiled in, and the generated application context built
// from it once at start-up.

#include <string>
#include <string_view>

#include "app/runtime/app_config.h"
#include "app/shell/embedded_assets.h"
#include "base/result.h"

namespace tw::shell {

inline constexpr std::string_view kReleaseIdentifier = "com.tesselwick.vorra";
inline constexpr std::string_view kDevelopmentIdentifier = "local.tesselwick.vorra";
inline constexpr std::string_view kOpenAtLoginArgument = "--open-at-login";

// The values the build chooses (CMake cache settings).
struct BuildSettings {
  std::string identifier;
  std::string service_address;
  std::string site_address;
  std::string update_endpoint;
  std::string updater_public_key;
};
const BuildSettings& build_settings();

// Builds the context for the build's identifier; takes the asset value as it is.
Result<runtime::AppContext> build_app_context(runtime::EmbeddedAssets assets);
// The same for a chosen configuration source (tests).
Result<runtime::AppContext> build_app_context(runtime::EmbeddedAssets assets,
                                              const BuildSettings& settings,
                                              std::string_view version_text);

// True only for the development identifier.
bool is_development(const runtime::AppConfig& config);

}  // namespace tw::shell
