/*
 * Checks the strict readers of service JSON records and the writer of the capabilities record.
 * Readers must reject out-of-range or non-integer ports, wrong types, missing or repeated listed
 * fields, and any content after the top-level value, NUL bytes included, each with an exact
 * message. Keys a record does not list are skipped, whatever they hold. The last test pins the
 * written key order of the capabilities record.
 */
#include "app/connector/service_records.h"

#include <gtest/gtest.h>

namespace tw::connector {
namespace {

// Builds one Connection object as JSON. The port text is pasted in raw, so callers can supply
// non-integers, and `extra` lands before the closing brace, so repeating a listed key there yields
// a duplicate.
std::string connection(const std::string& port_text, const std::string& extra = "") {
  return "{\"agentId\":\"a1\",\"authorizedKey\":\"ssh-ed25519 AAAA k\",\"host\":\"h.example\","
         "\"hostPublicKey\":\"ssh-ed25519 BBBB\",\"port\":" +
         port_text + ",\"remotePort\":2200,\"username\":\"u\"" + extra + "}";
}

TEST(ServiceRecords, RegistrationResponseReadsPortsStrictly) {
  // The unlisted "x" with nested values and the top-level "other" are ignored, and a trailing
  // newline after the object is accepted as whitespace.
  auto read = read_registration_response("{\"tunnels\":[" + connection("65535", ",\"x\":[1,{}]") +
                                         "],\"other\":null}\n");
  ASSERT_TRUE(read.ok()) << read.error().message;
  ASSERT_EQ(read->tunnels.size(), 1u);
  // 65535, the top of the accepted range, is read as a port.
  EXPECT_EQ(read->tunnels[0], (Connection{"a1", "ssh-ed25519 AAAA k", "h.example",
                                          "ssh-ed25519 BBBB", 65535, 2200, "u"}));
  // An empty tunnel list is valid and gives no connections.
  EXPECT_TRUE(read_registration_response("{\"tunnels\":[]}")->tunnels.empty());

  struct Case {
    std::string body;
    std::string message;
  };
  for (const auto& c : std::vector<Case>{
           {"{\"tunnels\":[" + connection("65536") + "]}",
            "invalid value: 65536, expected an integer from 0 to 65535 for field \"port\" in "
            "Connection"},
           {"{\"tunnels\":[" + connection("-1") + "]}",
            "invalid value: -1, expected an integer from 0 to 65535 for field \"port\" in "
            "Connection"},
           {"{\"tunnels\":[" + connection("22.5") + "]}",
            "invalid type: floating-point number `22.5`, expected an integer from 0 to 65535 for "
            "field \"port\" in Connection"},
           {"{\"tunnels\":[" + connection("2e1") + "]}",
            "invalid type: floating-point number `20.0`, expected an integer from 0 to 65535 for "
            "field \"port\" in Connection"},
           {"{\"tunnels\":[" + connection("\"22\"") + "]}",
            "invalid type: string, expected an integer from 0 to 65535 for field \"port\" in "
            "Connection"},
           {"{\"tunnels\":[\"a\"]}", "invalid type: string, expected a Connection at tunnels[0]"},
           {"{}", "missing field \"tunnels\" in RegistrationResponse"},
           {"{\"tunnels\":null}",
            "invalid type: null, expected an array of Connection for field \"tunnels\" in "
            "RegistrationResponse"},
           {"{\"tunnels\":[],\"tunnels\":[]}", "duplicate field \"tunnels\""},
           {"{\"tunnels\":[]}" + std::string(1, '\0') + "garbage{",
            "trailing characters at line 1, column 15"},
           {"{\"tunnels\":[]}\n" + std::string(1, '\0'), "trailing characters at line 2, column 1"},
           {"{\"tunnels\":[]} {}",
            "parse error at line 1, column 16: syntax error while parsing value - unexpected "
            "'{'; expected end of input"},
       }) {
    // The loop checks only the message text, not the error kind.
    auto failed = read_registration_response(c.body);
    ASSERT_FALSE(failed.ok()) << c.body;
    EXPECT_EQ(failed.error().message, c.message) << c.body;
  }
}

TEST(ServiceRecords, TokenRecordsNeedEveryListedField) {
  // Leading spaces and a trailing CR LF around the object are accepted.
  auto token = read_device_token_response(
      "  {\"access_token\":\"at\",\"token_type\":\"Bearer\",\"expires_in\":3600}\r\n");
  ASSERT_TRUE(token.ok()) << token.error().message;
  EXPECT_EQ(token->access_token, "at");

  auto refusal = read_device_token_error("{\"error\":\"slow_down\",\"error_description\":\"d\"}");
  ASSERT_TRUE(refusal.ok());
  EXPECT_EQ(refusal->error, "slow_down");
  EXPECT_EQ(refusal->error_description, "d");

  // An empty token string is still a string and is accepted; the unlisted "extra" is ignored.
  auto session = read_connector_authorization_response(
      "{\"userId\":\"u\",\"token\":\"\",\"connectorId\":\"c\",\"extra\":1}");
  ASSERT_TRUE(session.ok());
  EXPECT_EQ(session->connectorId, "c");
  EXPECT_EQ(session->token, "");
  EXPECT_EQ(session->userId, "u");

  struct Case {
    // Captureless lambdas convert to this function pointer, so readers of different record types
    // share one table by reducing their result to success or the error.
    Result<bool> (*read)(std::string_view);
    std::string body;
    std::string message;
  };
  auto token_error = [](std::string_view b) -> Result<bool> {
    auto r = read_device_token_error(b);
    if (!r) return std::move(r).error();
    return true;
  };
  auto exchange = [](std::string_view b) -> Result<bool> {
    auto r = read_connector_authorization_response(b);
    if (!r) return std::move(r).error();
    return true;
  };
  auto access = [](std::string_view b) -> Result<bool> {
    // TW_TRY returns the reader's error from the lambda, so only success reaches `return true`.
    TW_TRY(read_device_token_response(b));
    return true;
  };
  // The two NULs follow a 57-character object, so the first one is reported at column 58.
  for (const auto& c : std::vector<Case>{
           {token_error, "{\"error\":\"authorization_pending\"}",
            "missing field \"error_description\" in DeviceTokenError"},
           {token_error, "{\"error\":null,\"error_description\":\"d\"}",
            "invalid type: null, expected a string for field \"error\" in DeviceTokenError"},
           {exchange, "{\"connectorId\":\"c\",\"token\":5,\"userId\":\"u\"}",
            "invalid type: integer `5`, expected a string for field \"token\" in "
            "ConnectorAuthorizationResponse"},
           {exchange, "{\"connectorId\":\"c\",\"token\":\"t\"}",
            "missing field \"userId\" in ConnectorAuthorizationResponse"},
           {access, "[\"at\"]", "invalid type: array, expected DeviceTokenResponse"},
           // Found by fuzzing: the parser took the NULs for the end of the text.
           {token_error,
            "{\"error\":\"authorization_pending\",\"error_description\":\"w\"}" +
                std::string(2, '\0'),
            "trailing characters at line 1, column 58"},
           {access, "{\"access_token\":\"a\",\"access_token\":\"b\"}",
            "duplicate field \"access_token\""},
       }) {
    auto failed = c.read(c.body);
    ASSERT_FALSE(failed.ok()) << c.body;
    EXPECT_EQ(failed.error().message, c.message) << c.body;
  }
}

// Only a record's own keys may not repeat: any other key is ignored whatever it holds, repeats
// and repeats inside it included, while a listed key's second value is refused.
TEST(ServiceRecords, OnlyListedKeysMustNotRepeat) {
  // Each adapter turns a read record into one comparable string, or passes the error on unchanged.
  auto token_error = [](std::string_view b) -> Result<std::string> {
    TW_ASSIGN_OR_RETURN(auto r, read_device_token_error(b));
    return r.error + "|" + r.error_description;
  };
  auto access = [](std::string_view b) -> Result<std::string> {
    TW_ASSIGN_OR_RETURN(auto r, read_device_token_response(b));
    return r.access_token;
  };
  auto exchange = [](std::string_view b) -> Result<std::string> {
    TW_ASSIGN_OR_RETURN(auto r, read_connector_authorization_response(b));
    return r.connectorId + "|" + r.token + "|" + r.userId;
  };
  auto registration = [](std::string_view b) -> Result<std::string> {
    TW_ASSIGN_OR_RETURN(auto r, read_registration_response(b));
    std::string ids;
    // Connections are listed as "agentId:port;" in array order, so both the count and the order of
    // read tunnels are checked.
    for (const auto& c : r.tunnels) ids += c.agentId + ":" + std::to_string(c.port) + ";";
    return ids;
  };
  struct Case {
    Result<std::string> (*read)(std::string_view);
    std::string body;
    std::string outcome;  // what was read, or "error: " and the message
  };
  for (const auto& c : std::vector<Case>{
           {token_error,
            "{\"error\":\"slow_down\",\"interval\":5,\"error_description\":\"d\","
            "\"interval\":10}",
            "slow_down|d"},
           {access,
            "{\"access_token\":\"at\",\"token_type\":\"Bearer\",\"token_type\":null,"
            "\"x\":{\"a\":1,\"a\":[{\"b\":1,\"b\":2}]}}",
            "at"},
           {exchange,
            "{\"extra\":1,\"connectorId\":\"c\",\"token\":\"t\",\"userId\":\"u\",\"extra\":\"x\"}",
            "c|t|u"},
           {registration,
            "{\"other\":1,\"tunnels\":[" + connection("22", ",\"x\":1,\"x\":{\"y\":1,\"y\":2}") +
                "," + connection("23") + "],\"other\":[{\"port\":1,\"port\":2}]}",
            "a1:22;a1:23;"},
           {token_error,
            "{\"error\":\"slow_down\",\"error_description\":\"d\",\"error\":\"access_denied\"}",
            "error: duplicate field \"error\""},
           {token_error,
            "{\"error\":\"slow_down\",\"error_description\":\"d\",\"error_description\":\"e\"}",
            "error: duplicate field \"error_description\""},
           {exchange, "{\"connectorId\":\"c\",\"token\":\"t\",\"userId\":\"u\",\"token\":\"t\"}",
            "error: duplicate field \"token\""},
           {registration, "{\"tunnels\":[" + connection("22", ",\"remotePort\":2201") + "]}",
            "error: duplicate field \"remotePort\""},
           {registration, "{\"tunnels\":[" + connection("22", ",\"host\":\"h\"") + "]}",
            "error: duplicate field \"host\""},
       }) {
    auto read = c.read(c.body);
    // A success and an error are compared through the same string, with an error written as
    // "error: " followed by its message.
    EXPECT_EQ(read ? *read : "error: " + read.error().message, c.outcome) << c.body;
  }
}

// The written keys follow the order of the struct's members, with `enabled` as a JSON boolean and
// `features` as a string array.
TEST(ServiceRecords, CapabilitiesAreWrittenInDeclarationOrder) {
  // Aggregate initialization is positional, so these values map onto the members in declaration
  // order.
  ComputerCapabilities capabilities{
      "ssh-ed25519 AAAA", "ssh-ed25519 BBBB", "0.3.26", false, {"shell", "native-control"}};
  EXPECT_EQ(write_computer_capabilities(capabilities),
            "{\"publicKey\":\"ssh-ed25519 AAAA\",\"sshHostPublicKey\":\"ssh-ed25519 BBBB\","
            "\"runtimeVersion\":\"0.3.26\",\"enabled\":false,\"features\":[\"shell\","
            "\"native-control\"]}");
}

}  // namespace
}  // namespace tw::connector
