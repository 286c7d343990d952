/*
 * Decodes the service's JSON bodies into the records declared in service_records.h and encodes the
 * capabilities record. Records made only of strings go through read_strings, which builds the key
 * listing from the field names and fills the members through pointers to member. The registration
 * response requires tunnels to be an array and reads each element with read_connection. Every
 * reader returns the first fault it meets and never returns a partly filled record.
 */
#include "app/connector/service_records.h"

#include "app/connector/strict_json.h"

namespace tw::connector {

namespace {

// Reads the listed string fields of one object in order, stopping at the first fault.
template <class Record, class... Fields>
Result<Record> read_strings(std::string_view body, std::string_view name, Fields... fields) {
  // The listing is built from the same pairs that are read below, so the keys that are required
  // and the members that are filled cannot drift apart.
  const ListedKeys listed{{std::string(fields.first)...}, {}};
  TW_ASSIGN_OR_RETURN(auto object, read_json_object(body, name, nullptr, &listed));
  FieldReader reader(object, name);
  Record record;
  std::optional<Error> fault;
  // Once a fault is stored, every later take returns at once. Example: for a DeviceTokenError body
  // without "error", the fault about "error" comes back and error_description is never read.
  auto take = [&](std::string_view key, std::string Record::*member) {
    if (fault) return;
    auto value = reader.required_string(key);
    if (!value) {
      fault = std::move(value).error();
    } else {
      record.*member = std::move(*value);
    }
  };
  (take(fields.first, fields.second), ...);
  if (fault) return std::move(*fault);
  return record;
}

const ListedKeys kConnectionKeys{
    {"agentId", "authorizedKey", "host", "hostPublicKey", "port", "remotePort", "username"}, {}};
// Nests kConnectionKeys under tunnels, so the elements of the tunnels array have their own key
// listing.
const ListedKeys kRegistrationKeys{{"tunnels"}, {{"tunnels", &kConnectionKeys}}};

Result<Connection> read_connection(const OrderedJson& value, std::size_t index) {
  const std::string name = "Connection";
  // A non-object element reports its position, for example "expected a Connection at tunnels[1]"
  // for the second element.
  if (!value.is_object()) {
    return make_error("invalid type: " + describe_json_type(value) +
                      ", expected a Connection at "
                      "tunnels[" +
                      std::to_string(index) + "]");
  }
  FieldReader reader(value, name);
  Connection connection;
  // The four strings are read first, then the two ports, then username, so the first bad field in
  // that order is the one reported.
  for (auto [key, member] : {std::pair{"agentId", &Connection::agentId},
                             std::pair{"authorizedKey", &Connection::authorizedKey},
                             std::pair{"host", &Connection::host},
                             std::pair{"hostPublicKey", &Connection::hostPublicKey}}) {
    TW_ASSIGN_OR_RETURN(auto text, reader.required_string(key));
    connection.*member = std::move(text);
  }
  // required_u16 limits ports to 0 through 65535, so 65536 is refused.
  auto port = reader.required_u16("port");
  if (!port) return std::move(port).error();
  connection.port = *port;
  TW_ASSIGN_OR_RETURN(auto remote_port, reader.required_u16("remotePort"));
  connection.remotePort = remote_port;
  auto username = reader.required_string("username");
  if (!username) return std::move(username).error();
  connection.username = std::move(*username);
  return connection;
}

}  // namespace

Result<DeviceTokenResponse> read_device_token_response(std::string_view body) {
  return read_strings<DeviceTokenResponse>(
      body, "DeviceTokenResponse", std::pair{"access_token", &DeviceTokenResponse::access_token});
}

Result<DeviceTokenError> read_device_token_error(std::string_view body) {
  return read_strings<DeviceTokenError>(
      body, "DeviceTokenError", std::pair{"error", &DeviceTokenError::error},
      std::pair{"error_description", &DeviceTokenError::error_description});
}

Result<ConnectorAuthorizationResponse> read_connector_authorization_response(
    std::string_view body) {
  using R = ConnectorAuthorizationResponse;
  return read_strings<R>(body, "ConnectorAuthorizationResponse",
                         std::pair{"connectorId", &R::connectorId}, std::pair{"token", &R::token},
                         std::pair{"userId", &R::userId});
}

Result<RegistrationResponse> read_registration_response(std::string_view body) {
  auto object = read_json_object(body, "RegistrationResponse", nullptr, &kRegistrationKeys);
  if (!object) return std::move(object).error();
  FieldReader reader(*object, "RegistrationResponse");
  auto tunnels = reader.required("tunnels");
  if (!tunnels) return std::move(tunnels).error();
  if (!(*tunnels)->is_array()) {
    return make_error(reader.type_error("tunnels", **tunnels, "an array of Connection"));
  }
  RegistrationResponse response;
  // The first bad element fails the whole response. An empty array gives a response with no
  // tunnels.
  for (std::size_t i = 0; i < (*tunnels)->size(); ++i) {
    TW_ASSIGN_OR_RETURN(auto connection, read_connection((**tunnels)[i], i));
    response.tunnels.push_back(std::move(connection));
  }
  return response;
}

std::string write_computer_capabilities(const ComputerCapabilities& capabilities) {
  // OrderedJson keeps insertion order, so the keys are written out in the order they are set here.
  OrderedJson object;
  object["publicKey"] = capabilities.publicKey;
  object["sshHostPublicKey"] = capabilities.sshHostPublicKey;
  object["runtimeVersion"] = capabilities.runtimeVersion;
  object["enabled"] = capabilities.enabled;
  object["features"] = capabilities.features;
  // An indent of -1 gives compact output. The replace handler substitutes invalid UTF-8 in a
  // string instead of throwing.
  return object.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

}  // namespace tw::connector
