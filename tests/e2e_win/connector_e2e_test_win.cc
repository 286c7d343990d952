// The connector's network side under wine, against real peers on the Linux side that
// connector_under_wine.sh starts: the service double over HTTPS (its test CA in the user's Root
// store, or not) and OpenSSH's sshd as an agent endpoint.
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/platform/http_client.h"

namespace tw {
namespace {

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::string(value) : std::string();
}

// The double's control API on its plain HTTP port, through our own client.
class ServiceDouble {
 public:
  ServiceDouble() : http_(env("TW_E2E_SERVICE_HTTP")), https_(env("TW_E2E_SERVICE_HTTPS")) {}

  bool configured() const { return !http_.empty() && !https_.empty(); }
  const std::string& https() const { return https_; }

  nlohmann::json control(const std::string& method, const std::string& path,
                         const nlohmann::json& body = nullptr) {
    HttpRequest request;
    request.method = method;
    request.url = http_ + "/_double" + path;
    if (!body.is_null()) request.json_body = body.dump();
    auto sent = client_.send(request);
    if (!sent || !sent->success()) {
      ADD_FAILURE() << "the double's control " << path
                    << " failed: " << (sent ? std::to_string(sent->status) : sent.error().message);
      return nullptr;
    }
    return nlohmann::json::parse(sent->body);
  }
  void reset() { control("POST", "/reset", nlohmann::json::object()); }
  nlohmann::json requests() { return control("GET", "/requests"); }

 private:
  std::string http_;
  std::string https_;
  HttpClient client_;
};

HttpRequest revoke(const ServiceDouble& service, const std::string& token) {
  HttpRequest request;
  request.url = service.https() + "/connectors/session/revoke";
  request.bearer = token;
  request.headers = {{"tesselwick-connector-protocol-version", "1"}};
  return request;
}

class WinHttps : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!service_.configured()) GTEST_SKIP() << "run through tests/e2e_win/connector_under_wine.sh";
    service_.reset();
  }
  ServiceDouble service_;
};

// Run before the test CA is in the Root store: the connection fails at the certificate check,
// and the credential never reaches the server. (Windows names the certificate problem; wine
// reports every failed check as a secure channel error.)
TEST_F(WinHttps, UntrustedServerIsRefusedBeforeTheRequest) {
  HttpClient client;
  const HttpRequest request = revoke(service_, "never-sent");
  auto sent = client.send(request);
  ASSERT_FALSE(sent) << "status " << sent->status;
  EXPECT_TRUE(sent.error().message.starts_with("request to " + request.url + " failed: the se"))
      << sent.error().message;
  EXPECT_EQ(sent.error().message.find("never-sent"), std::string::npos);
  EXPECT_TRUE(service_.requests().empty());
}

TEST_F(WinHttps, TrustedServerGetsTheBearerRequest) {
  HttpClient client;
  auto sent = client.send(revoke(service_, "session-token"));
  ASSERT_TRUE(sent) << sent.error().message;
  EXPECT_EQ(sent->status, 200);
  const auto recorded = service_.requests();
  ASSERT_EQ(recorded.size(), 1u) << recorded.dump();
  EXPECT_TRUE(recorded[0]["tls"].get<bool>());
  EXPECT_EQ(recorded[0]["path"], "/connectors/session/revoke");
  const auto headers = recorded[0]["headers"];
  EXPECT_NE(std::find(headers.begin(), headers.end(),
                      nlohmann::json::array({"Authorization", "Bearer session-token"})),
            headers.end())
      << headers.dump();
}

TEST_F(WinHttps, RedirectIsNotFollowed) {
  service_.control("POST", "/script",
                   {{"method", "PUT"},
                    {"path", "/connectors/capabilities/computer"},
                    {"answers",
                     {{{"status", 307},
                       {"headers", {{"Location", service_.https() + "/connectors/session/revoke"}}},
                       {"body", "elsewhere"}}}}});
  HttpClient client;
  HttpRequest request;
  request.method = "PUT";
  request.url = service_.https() + "/connectors/capabilities/computer";
  request.bearer = "session-token";
  request.json_body = "{}";
  auto sent = client.send(request);
  ASSERT_TRUE(sent) << sent.error().message;
  EXPECT_EQ(sent->status, 307);
  EXPECT_EQ(sent->body, "elsewhere");
  EXPECT_EQ(service_.requests().size(), 1u);
}

}  // namespace
}  // namespace tw
