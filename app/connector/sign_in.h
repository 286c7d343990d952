#pragma once
// The device-authorization sign-in: poll the token endpoint, exchange the access token for a
// connector session, record token and owner.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "app/connector/application.h"
#include "app/connector/clock.h"
#include "app/connector/connector_state.h"
#include "app/connector/session_token.h"
#include "app/platform/http_client.h"
#include "base/result.h"

namespace tw::connector {

inline constexpr std::string_view kReleaseIdentifier = "com.tesselwick.vorra";
inline constexpr std::string_view kDevelopmentIdentifier = "local.tesselwick.vorra";
inline constexpr std::string_view kOAuthClientId = "tesselwick-connector";

// The build's service address for the identifier (no path, no trailing slash).
Result<std::string> connector_service_base_url(std::string_view identifier);

// The arguments the front end sends.
struct AuthorizationRequest {
  std::string deviceCode;
  std::string requestedConnectorId;
  std::uint64_t expiresIn = 0;   // seconds
  std::uint64_t intervalMs = 0;  // milliseconds
  std::string verificationUrl;
};

// Seams for tests; the defaults are the product's.
struct SignInSettings {
  HttpClientSettings http;          // allow_loopback_http follows the identifier
  ConnectorClock* clock = nullptr;  // steady_connector_clock() when null
  std::function<Result<std::string>(std::string_view identifier)> base_url;
  SessionCache* session_cache = nullptr;
};

Status run_connector_authorization(const ConnectorApplication& app, ConnectorState& state,
                                   const AuthorizationRequest& request,
                                   const SignInSettings& settings = {});

// Only https: addresses, and loopback http: ones under the development identifier.
Status check_sign_in_page_address(std::string_view url, std::string_view identifier);

}  // namespace tw::connector
