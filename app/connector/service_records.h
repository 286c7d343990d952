/*
 * Declares the records the connector reads from the service and sends to it, the protocol version
 * header that goes with each registration PUT, and the readers and the writer defined in
 * service_records.cc. Each field name matches its JSON key, and these are the names the readers
 * require and the writer emits.
 */
#pragma once
// The JSON records exchanged with the service.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tw::connector {

// Registration sends this header name with the value kProtocolVersion, and the test looks it up by
// this same lowercase name.
inline constexpr std::string_view kProtocolHeader = "tesselwick-connector-protocol-version";
inline constexpr std::string_view kProtocolVersion = "1";

struct DeviceTokenResponse {
  std::string access_token;
};

struct DeviceTokenError {
  std::string error;
  std::string error_description;
};

struct ConnectorAuthorizationResponse {
  std::string connectorId;
  std::string token;
  std::string userId;
};

struct Connection {
  std::string agentId;
  std::string authorizedKey;
  std::string host;
  std::string hostPublicKey;
  // Both ports are filled by required_u16, so any value from 0 to 65535 can arrive, 0 included.
  std::uint16_t port = 0;
  std::uint16_t remotePort = 0;
  std::string username;
  // The defaulted equality compares all seven fields, member by member.
  bool operator==(const Connection&) const = default;
};

struct RegistrationResponse {
  std::vector<Connection> tunnels;
};

struct ComputerCapabilities {
  std::string publicKey;
  std::string sshHostPublicKey;
  std::string runtimeVersion;
  bool enabled = false;
  std::vector<std::string> features;
};

// Each reader takes a whole response body; unlisted keys are ignored, listed ones required.
Result<DeviceTokenResponse> read_device_token_response(std::string_view body);
Result<DeviceTokenError> read_device_token_error(std::string_view body);
Result<ConnectorAuthorizationResponse> read_connector_authorization_response(std::string_view body);
Result<RegistrationResponse> read_registration_response(std::string_view body);

// Compact, keys in declaration order.
std::string write_computer_capabilities(const ComputerCapabilities& capabilities);

}  // namespace tw::connector
