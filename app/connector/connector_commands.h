#pragma once
// Bodies of the front-end commands served by the connector: each answers a JSON value or fails
// with a plain text. The shell's dispatcher decodes the arguments and supplies the handles.

#include <string>

#include "app/connector/application.h"
#include "app/connector/connector_state.h"
#include "app/connector/sign_in.h"
#include "app/connector/strict_json.h"
#include "base/result.h"

namespace tw::connector {

// "set_connection_enabled": the new value.
Result<OrderedJson> set_connection_enabled_command(ConnectorState& state, bool enabled);
// "get_connection_enabled": the switch, read under the watch's lock.
OrderedJson get_connection_enabled_command(const ConnectorState& state);
// "read_connector_identity": {"id", "ownerUserId"}.
Result<OrderedJson> read_connector_identity_command(ConnectorState& state);
// "read_connector_session": the token or null.
Result<OrderedJson> read_connector_session_command(const ConnectorApplication& app);
// "store_connector_session" and "clear_connector_session": null.
Result<OrderedJson> store_connector_session_command(const ConnectorApplication& app,
                                                    const std::string& token);
Result<OrderedJson> clear_connector_session_command(const ConnectorApplication& app);
// "await_connector_authorization": null once token and owner are recorded. Blocks for the
// whole sign-in: the shell runs it off the main thread.
Result<OrderedJson> await_connector_authorization_command(const ConnectorApplication& app,
                                                          ConnectorState& state,
                                                          const AuthorizationRequest& request);

}  // namespace tw::connector
