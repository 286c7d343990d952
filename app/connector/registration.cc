/*
 * Registers this computer with the service. It resolves the base URL, loads or creates the client
 * key and reads the host key, then sends the capabilities as a JSON PUT authorized by the session
 * token and decodes the connections in the answer. Every local step runs before the request, so a
 * bad key or a bad address fails without any network traffic.
 */
#include "app/connector/registration.h"

#include "app/connector/client_key.h"
#include "app/connector/sign_in.h"
#include "app/platform/ssh_key_file.h"
#include "base/version.h"
#include "protocol/frame.h"

namespace tw::connector {

Result<RegistrationResponse> register_computer_connector(const ConnectorApplication& app,
                                                         const ConnectorState& state,
                                                         std::string_view session_token,
                                                         const RegistrationSettings& settings) {
  const std::string identifier = app.identifier();
  // A test seam in the settings can replace the product's address lookup. Errors from either one,
  // such as an unsupported identifier, are passed back unchanged.
  auto base =
      settings.base_url ? settings.base_url(identifier) : connector_service_base_url(identifier);
  if (!base) return std::move(base).error();

  std::string public_key;
  {
    auto key = load_or_create_client_key(app);
    if (!key) return std::move(key).error();
    TW_ASSIGN_OR_RETURN(auto text, client_public_key_openssh(*key));
    public_key = std::move(text);
  }  // the private key goes here

  HttpClientSettings http = settings.http;
  // The registration limit overrides whatever timeout the caller's settings held.
  http.timeout = kRegistrationTimeout;
  // Plain HTTP to a loopback host is allowed only for the development identifier.
  http.allow_loopback_http = identifier == kDevelopmentIdentifier;
  HttpClient client(http);

  HttpRequest request;
  request.method = "PUT";
  request.url = *base + std::string(kCapabilitiesPath);
  request.bearer = std::string(session_token);
  request.headers.emplace_back(kProtocolHeader, kProtocolVersion);

  TW_ASSIGN_OR_RETURN(auto host_key, host_public_key_openssh(app.data_directory()));

  ComputerCapabilities capabilities;
  capabilities.publicKey = std::move(public_key);
  capabilities.sshHostPublicKey = std::move(host_key);
  capabilities.runtimeVersion = std::string(kProductVersion);
  capabilities.enabled = is_connection_enabled(state);
  capabilities.features = {"shell", "native-control"};
  request.json_body = write_computer_capabilities(capabilities);

  TW_ASSIGN_OR_RETURN(auto answer, client.send(request));
  // Only statuses 400 to 599 count as failures. A 302 or a 204 falls through, and the body decides
  // the result.
  if (answer.status >= 400 && answer.status <= 599) {
    return make_error(http_status_error(answer, request.url));
  }
  auto response = read_registration_response(answer.body);
  if (!response) return http_decoding_error(std::move(response).error());
  return std::move(*response);
}

}  // namespace tw::connector
