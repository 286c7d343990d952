#include "app/connector/connector_commands.h"

#include "app/connector/session_token.h"

namespace tw::connector {

namespace {

Result<OrderedJson> null_or_error(Status status) {
  if (!status) return std::move(status).error();
  return OrderedJson();
}

}  // namespace

Result<OrderedJson> set_connection_enabled_command(ConnectorState& state, bool enabled) {
  TW_ASSIGN_OR_RETURN(auto value, set_connection_enabled(state, enabled));
  return OrderedJson(value);
}

OrderedJson get_connection_enabled_command(const ConnectorState& state) {
  return OrderedJson(is_connection_enabled(state));
}

Result<OrderedJson> read_connector_identity_command(ConnectorState& state) {
  TW_ASSIGN_OR_RETURN(auto identity, read_connector_identity(state));
  OrderedJson object;
  object["id"] = identity.id;
  object["ownerUserId"] = identity.ownerUserId ? OrderedJson(*identity.ownerUserId) : OrderedJson();
  return object;
}

Result<OrderedJson> read_connector_session_command(const ConnectorApplication& app) {
  auto token = load_connector_session(app);
  if (!token) return std::move(token).error();
  return *token ? OrderedJson(**token) : OrderedJson();
}

Result<OrderedJson> store_connector_session_command(const ConnectorApplication& app,
                                                    const std::string& token) {
  return null_or_error(store_connector_session(app, token));
}

Result<OrderedJson> clear_connector_session_command(const ConnectorApplication& app) {
  return null_or_error(clear_connector_session(app));
}

Result<OrderedJson> await_connector_authorization_command(const ConnectorApplication& app,
                                                          ConnectorState& state,
                                                          const AuthorizationRequest& request) {
  return null_or_error(run_connector_authorization(app, state, request));
}

}  // namespace tw::connector
