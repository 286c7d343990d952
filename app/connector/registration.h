#pragma once
// Capability registration: tell the service what this PC offers and learn its agent connections.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "app/connector/application.h"
#include "app/connector/connector_state.h"
#include "app/connector/service_records.h"
#include "app/platform/http_client.h"
#include "base/result.h"

namespace tw::connector {

inline constexpr std::string_view kCapabilitiesPath = "/connectors/capabilities/computer";
inline constexpr std::chrono::milliseconds kRegistrationTimeout{10000};

// Seams for tests; the defaults are the product's.
struct RegistrationSettings {
  HttpClientSettings http;  // timeout and allow_loopback_http are set by the call itself
  std::function<Result<std::string>(std::string_view identifier)> base_url;
};

// The whole exchange, connect to body read, is bounded by kRegistrationTimeout. Errors come
// back without a prefix of this call's own.
Result<RegistrationResponse> register_computer_connector(const ConnectorApplication& app,
                                                         const ConnectorState& state,
                                                         std::string_view session_token,
                                                         const RegistrationSettings& settings = {});

}  // namespace tw::connector
