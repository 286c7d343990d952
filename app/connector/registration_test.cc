/*
 * Checks register_computer_connector against a scripted service double. The tests cover the exact
 * PUT it sends, how each status and body maps to a result or an error, that key and address
 * failures come before any request, and that the exchange stops near its ten-second limit. One
 * double serves the whole suite and is reset before each test. Each test gets a fresh temporary
 * data folder, its own connector state, and a base_url seam that points at the double.
 */
#include "app/connector/registration.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "app/connector/client_key.h"
#include "app/platform/ssh_key_file.h"
#include "tests/service_double/service_double.h"
#include "tests/support/connector_test_support.h"

namespace tw::connector {
namespace {

using json = nlohmann::json;
using testing::FakeApplication;
using testing::kCapabilitiesRoute;
using testing::TempDir;
using tw::testing::ServiceDouble;
namespace fs = std::filesystem;

// Builds a well-formed connection with an extra key that is not listed and must be ignored.
// Passing port 65536 puts the port one past the u16 range.
json connection_json(const std::string& agent, int port = 22) {
  return {{"agentId", agent},
          {"authorizedKey", "ssh-ed25519 AAAA agent"},
          {"host", "agent.invalid"},
          {"hostPublicKey", "ssh-ed25519 BBBB"},
          {"port", port},
          {"remotePort", 2222},
          {"username", "tesselwick"},
          {"extra", {1, 2}}};
}

class Registration : public ::testing::Test {
 protected:
  // The double is created once for the suite and destroyed after it. SetUp resets it, so scripts
  // and recorded requests never carry over from one test to the next.
  static void SetUpTestSuite() { service_ = std::make_unique<ServiceDouble>(false); }
  static void TearDownTestSuite() { service_.reset(); }
  void SetUp() override {
    service_->reset();
    auto state = load_or_create_connector_state(folder_);
    ASSERT_TRUE(state.ok()) << state.error().message;
    state_ = *state;
    settings_.base_url = [](std::string_view) -> Result<std::string> {
      return service_->http_base();
    };
  }
  // Each call uses this test's own app, state and seam. The token defaults to tok-1, which the
  // first recorded request is checked against.
  Result<RegistrationResponse> call(std::string_view token = "tok-1") {
    return register_computer_connector(app_, *state_, token, settings_);
  }
  std::vector<tw::testing::RecordedRequest> sent() { return service_->requests(); }

  TempDir dir_;
  fs::path folder_ = dir_.path() / "data";
  FakeApplication app_{"local.tesselwick.vorra", folder_};
  std::shared_ptr<ConnectorState> state_;
  RegistrationSettings settings_;
  static inline std::unique_ptr<ServiceDouble> service_;
};

TEST_F(Registration, ThePutCarriesHeadersAndTheCapabilitiesInDeclarationOrder) {
  service_->script("PUT", kCapabilitiesRoute,
                   {{{"status", 200}, {"json", {{"tunnels", {connection_json("A")}}}}}});
  auto answer = call();
  ASSERT_TRUE(answer) << answer.error().message;
  ASSERT_EQ(answer->tunnels.size(), 1u);
  EXPECT_EQ(answer->tunnels[0].agentId, "A");
  EXPECT_EQ(answer->tunnels[0].remotePort, 2222);

  // Both key files now exist; their public halves are the ones sent.
  auto client = load_or_create_client_key(app_);
  ASSERT_TRUE(client);
  const std::string client_text = *client_public_key_openssh(*client);
  const std::string host_text = *host_public_key_openssh(folder_);

  // The first call ran with the state's default, so enabled changes from false to true between the
  // two recorded bodies.
  ASSERT_TRUE(set_connection_enabled(*state_, true));
  ASSERT_TRUE(call("tok-2"));

  const auto requests = sent();
  ASSERT_EQ(requests.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    const auto& r = requests[i];
    EXPECT_EQ(r.method, "PUT");
    EXPECT_EQ(r.path, kCapabilitiesRoute);
    EXPECT_EQ(r.header_values("authorization"),
              std::vector<std::string>{i == 0 ? "Bearer tok-1" : "Bearer tok-2"});
    EXPECT_EQ(r.header_values("tesselwick-connector-protocol-version"),
              std::vector<std::string>{"1"});
    EXPECT_EQ(r.header_values("content-type"), std::vector<std::string>{"application/json"});
    // The body is compared byte for byte, which fixes both the key order and the compact form that
    // write_computer_capabilities produces.
    EXPECT_EQ(r.body,
              std::string("{\"publicKey\":\"") + client_text + "\",\"sshHostPublicKey\":\"" +
                  host_text + "\",\"runtimeVersion\":\"0.3.26\",\"enabled\":" +
                  (i == 0 ? "false" : "true") + ",\"features\":[\"shell\",\"native-control\"]}");
  }
}

// Each case scripts one answer. An error case checks only the start of the message, because the
// reader's text after the prefix and the port in the URL can vary.
TEST_F(Registration, StatusesAndBodies) {
  struct Case {
    json answer;
    std::string error;  // empty: success
    std::size_t tunnels = 0;
  } cases[] = {
      {{{"status", 200}, {"json", {{"tunnels", json::array()}}}}, ""},
      {{{"status", 201}, {"json", {{"tunnels", {connection_json("A"), connection_json("B")}}}}},
       "",
       2},
      // Outside 400-599 the body decides, whatever the status.
      {{{"status", 302}, {"json", {{"tunnels", json::array()}}}}, ""},
      {{{"status", 204}, {"body", ""}}, "the service's answer could not be read: "},
      {{{"status", 200}, {"json", json::object()}}, "the service's answer could not be read: "},
      {{{"status", 200}, {"json", {{"tunnels", {connection_json("A", 65536)}}}}},
       "the service's answer could not be read: "},
      {{{"status", 401}, {"json", {{"tunnels", json::array()}}}},
       "the service answered HTTP status 401 (Unauthorized) for http://127.0.0.1:"},
      {{{"status", 599}, {"body", "down"}}, "the service answered HTTP status 599 for "},
  };
  for (const auto& c : cases) {
    service_->script("PUT", kCapabilitiesRoute, {c.answer});
    auto answer = call();
    if (c.error.empty()) {
      ASSERT_TRUE(answer) << c.answer.dump() << ": " << answer.error().message;
      EXPECT_EQ(answer->tunnels.size(), c.tunnels);
    } else {
      ASSERT_FALSE(answer) << c.answer.dump();
      EXPECT_EQ(answer.error().message.substr(0, c.error.size()), c.error) << c.answer.dump();
    }
  }
}

// Passing {} as the settings uses the real address lookup. It refuses the foreign identifier
// before any key file is read.
TEST_F(Registration, KeyAndAddressFailuresComeFirstAndUnchanged) {
  FakeApplication other("com.example.other", folder_);
  auto unsupported = register_computer_connector(other, *state_, "tok", {});
  ASSERT_FALSE(unsupported);
  EXPECT_EQ(unsupported.error().message,
            "Unsupported Tesselwick application identifier: com.example.other");

  fs::create_directories(folder_);
  std::ofstream(folder_ / "ssh-client-ed25519") << "garbage\n";
  auto bad_client = call();
  ASSERT_FALSE(bad_client);
  EXPECT_EQ(bad_client.error().message,
            "The SSH client key file does not hold a valid OpenSSH private key.");
  fs::remove(folder_ / "ssh-client-ed25519");

  // With the client key file removed, the call creates a new client key first, and only then does
  // the garbage host key fail.
  std::ofstream(folder_ / "ssh-server-ed25519") << "garbage\n";
  auto bad_host = call();
  ASSERT_FALSE(bad_host);
  EXPECT_EQ(bad_host.error().message,
            "The SSH server key file does not hold a valid OpenSSH private key.");
  EXPECT_TRUE(fs::exists(folder_ / "ssh-client-ed25519"));  // made before the host key failed
  EXPECT_TRUE(sent().empty());

  fs::remove(folder_ / "ssh-server-ed25519");
  // A newline in the token fails header validation inside send, so no request reaches the double.
  auto header = call("tok\nInjected: 1");
  ASSERT_FALSE(header);
  EXPECT_TRUE(sent().empty());
}

TEST_F(Registration, TheWholeExchangeHasTenSeconds) {
  EXPECT_EQ(kRegistrationTimeout, std::chrono::seconds(10));
  // This first call creates both keys, so key generation is not counted in the timed call.
  ASSERT_TRUE(call());  // keys made outside the measured call
  service_->script("PUT", kCapabilitiesRoute,
                   {{{"status", 200}, {"hang", 12}, {"json", {{"tunnels", json::array()}}}}});
  const auto start = std::chrono::steady_clock::now();
  auto answer = call();
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(answer);
  EXPECT_NE(answer.error().message.find("timed out"), std::string::npos) << answer.error().message;
  // The bounds bracket the 10 s limit. At least 9.5 s shows the call waited out close to the full
  // limit, and under 11.9 s shows the scripted hang was cut short.
  EXPECT_GE(took, std::chrono::milliseconds(9500));
  EXPECT_LT(took, std::chrono::milliseconds(11900));
}

}  // namespace
}  // namespace tw::connector
