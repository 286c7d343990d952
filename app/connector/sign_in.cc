/*
 * Runs the connector's device sign-in against the service. It checks and opens the verification
 * page the service sent, then polls the device-token endpoint until the service grants an access
 * token, refuses, or the request expires. It then exchanges that token for a connector session,
 * stores the session token and records the owner. If storing or recording fails, it clears the
 * stored token and asks the service to revoke the session.
 */
#include "app/connector/sign_in.h"

#include <algorithm>
#include <limits>

#include "app/connector/service_records.h"
#include "build_config.h"
#include "protocol/json.h"

namespace tw::connector {

namespace {

constexpr std::string_view kExpired = "The connector sign-in request expired. Please try again.";
// Milliseconds added to the poll interval on each "slow_down" answer.
constexpr std::uint64_t kSlowDownStepMs = 5000;

// Adds `seconds` to `now`, saturating at the clock's maximum instead of overflowing. An expiry too
// large to fit becomes a deadline that is never reached.
std::chrono::steady_clock::time_point deadline_after(std::chrono::steady_clock::time_point now,
                                                     std::uint64_t seconds) {
  using Clock = std::chrono::steady_clock;
  const auto room =
      std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - now).count();
  if (seconds >= static_cast<std::uint64_t>(room)) return Clock::time_point::max();
  return now + std::chrono::seconds(seconds);
}

// Clamps to the largest signed millisecond count, so a saturated interval of 2^64−1 still converts
// without wrapping negative.
std::chrono::milliseconds as_duration(std::uint64_t ms) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(ms, kMax)));
}

HttpRequest device_token_request(const std::string& base, const std::string& device_code) {
  HttpRequest request;
  request.url = base + "/auth/device/token";
  request.json_body = protocol::encode_json(protocol::Json{
      {"client_id", kOAuthClientId},
      {"device_code", device_code},
      {"grant_type", "urn:ietf:params:oauth:grant-type:device_code"},
  });
  return request;
}

HttpRequest exchange_request(const std::string& base, const AuthorizationRequest& authorization,
                             const std::string& access_token) {
  HttpRequest request;
  request.url = base + "/connectors/authorizations/exchange";
  request.json_body = protocol::encode_json(protocol::Json{
      {"clientId", kOAuthClientId},
      {"deviceCode", authorization.deviceCode},
      {"requestedConnectorId", authorization.requestedConnectorId},
  });
  request.bearer = access_token;
  return request;
}

HttpRequest revoke_request(const std::string& base, const std::string& session_token) {
  HttpRequest request;
  request.url = base + "/connectors/session/revoke";
  request.bearer = session_token;
  request.headers.emplace_back(kProtocolHeader, kProtocolVersion);
  return request;
}

// The access token, or the text the sign-in ends with.
Result<std::string> poll_for_access_token(HttpClient& client, ConnectorClock& clock,
                                          const std::string& base,
                                          const AuthorizationRequest& authorization,
                                          std::chrono::steady_clock::time_point deadline) {
  // One request is built and re-sent on every round; only the interval changes between rounds.
  const HttpRequest request = device_token_request(base, authorization.deviceCode);
  std::uint64_t interval = authorization.intervalMs;
  for (;;) {
    // The deadline is checked at the top of each round, before the wait and the send.
    if (clock.now() >= deadline) return make_error(std::string(kExpired));
    // An interval of 0 polls without waiting.
    if (interval > 0) clock.sleep_for(as_duration(interval));
    auto answer = client.send(request);
    if (!answer)
      return std::move(answer).error().with_context("Could not check the sign-in request");
    if (answer->success()) {
      auto token = read_device_token_response(answer->body);
      if (!token) return http_decoding_error(std::move(token).error());
      return std::move(token->access_token);
    }
    // Only a 400 carries a device-flow refusal; any other failing status ends the sign-in with a
    // status error.
    if (answer->status != 400) return make_error(http_status_error(*answer, request.url));
    auto refusal = read_device_token_error(answer->body);
    if (!refusal) return http_decoding_error(std::move(refusal).error());
    if (refusal->error == "authorization_pending") continue;
    if (refusal->error == "slow_down") {
      // Saturating increment: 5000 becomes 10000, while a value within 5000 of the maximum stays
      // at the maximum.
      interval = interval > std::numeric_limits<std::uint64_t>::max() - kSlowDownStepMs
                     ? std::numeric_limits<std::uint64_t>::max()
                     : interval + kSlowDownStepMs;
      continue;
    }
    if (refusal->error == "access_denied") {
      return make_error("The connector sign-in request was denied.");
    }
    if (refusal->error == "expired_token") return make_error(std::string(kExpired));
    // An unrecognized refusal code ends the sign-in with the service's own description as the
    // message.
    return make_error(std::move(refusal->error_description));
  }
}

}  // namespace

// Only the release and development identifiers map to a service address taken from the build
// configuration; any other identifier is an error naming it.
Result<std::string> connector_service_base_url(std::string_view identifier) {
  if (identifier == kReleaseIdentifier)
    return std::string(TESSELWICK_BUILD_RELEASE_SERVICE_ADDRESS);
  if (identifier == kDevelopmentIdentifier)
    return std::string(TESSELWICK_BUILD_DEVELOPMENT_SERVICE_ADDRESS);
  return make_error("Unsupported Tesselwick application identifier: " + std::string(identifier));
}

// Accepts an HTTPS address with a non-empty host. Plain HTTP is allowed only for the development
// identifier and a loopback host; an address that does not parse fails with the same message.
Status check_sign_in_page_address(std::string_view url, std::string_view identifier) {
  auto parts = parse_http_url(std::string(url));
  if (parts && !parts->host.empty()) {
    if (parts->scheme == "https") return {};
    if (parts->scheme == "http" && identifier == kDevelopmentIdentifier &&
        is_loopback_host(parts->host)) {
      return {};
    }
  }
  return make_error("the sign-in page address is not an HTTPS address.");
}

Status run_connector_authorization(const ConnectorApplication& app, ConnectorState& state,
                                   const AuthorizationRequest& authorization,
                                   const SignInSettings& settings) {
  // Null pointers in the settings fall back to the real clock and the process cache.
  ConnectorClock& clock = settings.clock != nullptr ? *settings.clock : steady_connector_clock();
  SessionCache& cache =
      settings.session_cache != nullptr ? *settings.session_cache : process_session_cache();
  const std::string identifier = app.identifier();

  // The address comes from the service: never hand the browser anything but a web page.
  if (auto checked = check_sign_in_page_address(authorization.verificationUrl, identifier);
      !checked) {
    return std::move(checked).error().with_context("Could not open the sign-in page");
  }
  if (auto opened = app.open_url(authorization.verificationUrl); !opened) {
    return std::move(opened).error().with_context("Could not open the sign-in page");
  }
  // The expiry is counted from after the page was opened, not from when the request was issued.
  const auto deadline = deadline_after(clock.now(), authorization.expiresIn);

  HttpClientSettings http = settings.http;
  // Loopback HTTP to the service is allowed only for the development identifier, matching the
  // page-address rule.
  http.allow_loopback_http = identifier == kDevelopmentIdentifier;
  HttpClient client(http);

  // A base-address function in the settings overrides the built-in address table.
  TW_ASSIGN_OR_RETURN(auto base, settings.base_url ? settings.base_url(identifier)
                                                   : connector_service_base_url(identifier));

  TW_ASSIGN_OR_RETURN(auto access_token,
                      poll_for_access_token(client, clock, base, authorization, deadline));

  const HttpRequest exchange = exchange_request(base, authorization, access_token);
  auto answer = client.send(exchange);
  if (!answer) {
    return std::move(answer).error().with_context("Could not authorize the connector session");
  }
  if (!answer->success()) return make_error(http_status_error(*answer, exchange.url));
  auto session = read_connector_authorization_response(answer->body);
  if (!session) return http_decoding_error(std::move(session).error());

  // The owner is recorded only after the token is stored; a failure in either step leads to the
  // cleanup below.
  Status recorded = store_connector_session(app, session->token, cache);
  if (recorded) {
    recorded = set_connector_owner(state, ConnectorIdentity{session->connectorId, session->userId});
  }
  if (recorded) return {};

  // Leave nothing behind that the service would still honour.
  Error failure = std::move(recorded).error();
  (void)clear_connector_session(app, cache);
  const HttpRequest revoke = revoke_request(base, session->token);
  auto revoked = client.send(revoke);
  // A successful revoke returns the original failure unchanged; otherwise the revoke's status or
  // transport error is appended to its message.
  if (revoked && revoked->success()) return failure;
  const std::string cause =
      revoked ? http_status_error(*revoked, revoke.url) : revoked.error().message;
  failure.message += " The incomplete connector authorization could not be revoked: " + cause;
  return failure;
}

}  // namespace tw::connector
