/*
 * Drives run_connector_authorization end to end against a scripted service double, with a fake
 * clock and a fake application that records which pages it opens. Each test scripts answers for
 * the token, exchange and revoke paths, runs the sign-in, then checks the returned message, the
 * recorded requests, the waits taken and what reached the data folder. The fixture shares one
 * non-TLS service double across the suite and resets it per test, while SignInTls swaps in a TLS
 * double and the release identifier. Settings are rebuilt from fixture fields on every run, so a
 * test changes base_, timeout_ or ca_file_ before calling run().
 */
#include "app/connector/sign_in.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/service_double/service_double.h"
#include "tests/support/connector_test_support.h"

namespace tw::connector {
namespace {

using nlohmann::json;
using testing::FakeApplication;
using testing::read_text;
using testing::TempDir;
using tw::testing::RecordedRequest;
using tw::testing::ServiceDouble;

// The sign-in page address handed to the fake application; it must pass check_sign_in_page_address
// for the page to open.
constexpr const char* kPage = "https://sign-in.invalid/device?code=ABCD";
// The id the scripted exchange returns by default; the part after the prefix must read as a UUID,
// since "connector-NOT-A-UUID" is refused.
constexpr const char* kServiceId = "connector-11111111-2222-4333-8444-555555555555";
constexpr const char* kTokenPath = "/auth/device/token";
constexpr const char* kExchangePath = "/connectors/authorizations/exchange";
constexpr const char* kRevokePath = "/connectors/session/revoke";
// The same text comes from an expired_token answer and from the local deadline running out.
const std::string kExpired = "The connector sign-in request expired. Please try again.";

// Builds a scripted 400 answer in the device-flow error shape; both fields are required by the
// reader, as the case without error_description shows.
json refusal(const std::string& code, const std::string& description = "Not yet.") {
  return {{"status", 400}, {"json", {{"error", code}, {"error_description", description}}}};
}
json pending() {
  return refusal("authorization_pending");
}
// A scripted token success whose access token the exchange later sends as its bearer.
json approved(const std::string& token = "AT-1") {
  return {{"status", 200}, {"json", {{"access_token", token}, {"token_type", "Bearer"}}}};
}
// A scripted exchange answer; the defaults make a recordable session, and each field can be
// swapped to make recording fail.
json session(const std::string& token = "session-1", const std::string& id = kServiceId,
             const std::string& user = "user-1") {
  return {{"status", 200}, {"json", {{"connectorId", id}, {"token", token}, {"userId", user}}}};
}

// Time moves only when the sign-in waits, so every wait is seen exactly.
class FakeClock final : public SignInClock {
 public:
  // now() only moves by what sleep_for added, so the deadline check sees exactly the sum of the
  // waits.
  std::chrono::steady_clock::time_point now() override { return now_; }
  void sleep_for(std::chrono::milliseconds duration) override {
    sleeps.push_back(duration.count());
    now_ += duration;
  }
  // Every requested wait in milliseconds, in call order; tests compare the whole list.
  std::vector<long long> sleeps;

 private:
  // Starts one hour past the clock's epoch rather than at zero.
  std::chrono::steady_clock::time_point now_{std::chrono::hours(1)};
};

// One data folder, one fake application and one session cache per test, over a service double
// shared by the suite.
class SignIn : public ::testing::Test {
 protected:
  // One service double serves the whole suite; start() resets it before each test.
  static void SetUpTestSuite() { shared_ = std::make_unique<ServiceDouble>(false); }
  static void TearDownTestSuite() { shared_.reset(); }
  void SetUp() override { start(shared_.get()); }

  // Clears scripts and recorded requests, then loads or creates the connector state in the test's
  // folder and keeps its id as the id the exchange must ask for.
  void start(ServiceDouble* service) {
    service_ = service;
    service_->reset();
    base_ = service_->http_base();
    auto state = load_or_create_connector_state(folder_);
    ASSERT_TRUE(state.ok()) << state.error().message;
    state_ = *state;
    requested_id_ = read_connector_identity(*state_)->id;
  }

  // base_url ignores the identifier and returns base_, so with this override the identifier still
  // decides which page addresses and plain-http requests are allowed.
  SignInSettings settings() {
    SignInSettings s;
    s.clock = &clock_;
    s.session_cache = &cache_;
    s.http.timeout = timeout_;
    s.http.ca_file = ca_file_;
    s.base_url = [this](std::string_view) -> Result<std::string> { return base_; };
    return s;
  }

  // Defaults: 600 s to expiry and a 1000 ms poll interval, with the fixture's requested id and the
  // https page.
  AuthorizationRequest request(std::uint64_t expires_in = 600, std::uint64_t interval_ms = 1000) {
    return {"DC-1", requested_id_, expires_in, interval_ms, kPage};
  }

  Status run(const AuthorizationRequest& r) {
    return run_connector_authorization(*app_, *state_, r, settings());
  }
  Status run() { return run(request()); }

  // Filters the double's recorded requests by path, keeping their arrival order.
  std::vector<RecordedRequest> requests_to(const std::string& path) {
    std::vector<RecordedRequest> out;
    for (auto& r : service_->requests()) {
      if (r.path == path) out.push_back(std::move(r));
    }
    return out;
  }

  // Reads through a fresh cache, so the answer comes from storage and not from the cache the
  // sign-in filled.
  std::optional<std::string> stored_session() {
    SessionCache fresh;
    auto token = load_connector_session(*app_, fresh);
    EXPECT_TRUE(token.ok());
    return token.ok() ? *token : std::nullopt;
  }

  // Replaces the fake application but keeps the data folder, so state and sessions carry over
  // while the opened list starts empty.
  void use_identifier(const std::string& identifier) {
    app_ = std::make_unique<FakeApplication>(identifier, folder_);
  }

  // Order matters: members initialise in declaration order, and folder_ is built from dir_ and
  // app_ from folder_.
  TempDir dir_;
  std::filesystem::path folder_ = dir_.path() / "data";
  std::unique_ptr<FakeApplication> app_ =
      std::make_unique<FakeApplication>(std::string(kDevelopmentIdentifier), folder_);
  static inline std::unique_ptr<ServiceDouble> shared_;
  ServiceDouble* service_ = nullptr;
  std::string base_;
  std::shared_ptr<ConnectorState> state_;
  std::string requested_id_;
  SessionCache cache_;
  FakeClock clock_;
  // Per-request time limit for the HTTP client; TransportFailuresAndTimeLimits lowers it to 300
  // ms.
  std::chrono::milliseconds timeout_{10000};
  // No CA file unless a test sets one; SignInTls uses the double's.
  std::optional<std::string> ca_file_;
};

// Two pending answers then approval: one interval is waited before each of the three polls, then
// the token is exchanged and the session, service id and owner are recorded, leaving the enabled
// switch as it was.
TEST_F(SignIn, EndToEndRecordsTokenOwnerAndIdButNotTheSwitch) {
  ASSERT_TRUE(set_connection_enabled(*state_, true).ok());
  service_->script("POST", kTokenPath, {pending(), pending(), approved()});
  service_->script("POST", kExchangePath, {session()});

  auto result = run();
  ASSERT_TRUE(result.ok()) << result.error().message;

  // The page opens once, before any poll.
  EXPECT_EQ(app_->opened, std::vector<std::string>{kPage});
  EXPECT_EQ(clock_.sleeps, (std::vector<long long>{1000, 1000, 1000}));
  const auto all = service_->requests();
  ASSERT_EQ(all.size(), 4u);
  for (int i = 0; i < 3; ++i) {
    const auto& poll = all[i];
    EXPECT_EQ(poll.method, "POST");
    EXPECT_EQ(poll.path, kTokenPath);
    // Polls send the device-code grant as JSON, with no bearer and no protocol-version header.
    EXPECT_EQ(poll.body,
              "{\"client_id\":\"tesselwick-connector\",\"device_code\":\"DC-1\",\"grant_type\":"
              "\"urn:ietf:params:oauth:grant-type:device_code\"}");
    EXPECT_EQ(poll.header_values("content-type"), std::vector<std::string>{"application/json"});
    EXPECT_TRUE(poll.header_values("authorization").empty());
    EXPECT_TRUE(poll.header_values("tesselwick-connector-protocol-version").empty());
  }
  const auto& exchange = all[3];
  EXPECT_EQ(exchange.path, kExchangePath);
  // The exchange asks for the locally generated id and carries the last poll's access token as
  // bearer.
  EXPECT_EQ(exchange.body,
            "{\"clientId\":\"tesselwick-connector\",\"deviceCode\":\"DC-1\","
            "\"requestedConnectorId\":\"" +
                requested_id_ + "\"}");
  EXPECT_EQ(exchange.header_values("authorization"), std::vector<std::string>{"Bearer AT-1"});
  EXPECT_EQ(exchange.header_values("content-type"), std::vector<std::string>{"application/json"});
  EXPECT_TRUE(exchange.header_values("tesselwick-connector-protocol-version").empty());

  EXPECT_EQ(stored_session(), "session-1");
  // Where a secret service is in use, the token must not appear in the session file as plain text.
  if (testing::secret_service_expected()) {
    EXPECT_EQ(read_text(folder_ / "session").find("session-1"), std::string::npos);
  }
  // The id becomes the service's, the owner is added and enabled stays true.
  EXPECT_EQ(read_text(folder_ / "connector.json"),
            std::string("{\n  \"id\": \"") + kServiceId +
                "\",\n  \"ownerUserId\": \"user-1\",\n  \"enabled\": true\n}\n");
  EXPECT_TRUE(is_connection_enabled(*state_));
}

// Each slow_down adds 5000 ms to every later wait: 2000 before the first poll, 7000 after the
// first slow_down, still 7000 after pending, then 12000 after the second slow_down.
TEST_F(SignIn, SlowDownAddsFiveSecondsForTheRestOfTheRun) {
  service_->script("POST", kTokenPath,
                   {refusal("slow_down"), pending(), refusal("slow_down"), approved()});
  ASSERT_TRUE(run(request(600, 2000)).ok());
  EXPECT_EQ(clock_.sleeps, (std::vector<long long>{2000, 7000, 7000, 12000}));
}

TEST_F(SignIn, TheDeadlineIsTestedBeforeEachWait) {
  // Unscripted polls never approve, so the run ends on the local 10 s deadline with the same text
  // as expired_token.
  auto result = run(request(10, 4000));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message, kExpired);
  // 0, 4 and 8 s are before the deadline; the request sent at 12 s is still answered.
  EXPECT_EQ(clock_.sleeps, (std::vector<long long>{4000, 4000, 4000}));
  EXPECT_EQ(requests_to(kTokenPath).size(), 3u);

  clock_.sleeps.clear();
  service_->reset();
  // With zero expiry the first deadline check already fails, so no poll is sent, yet the page
  // still opens, giving two openings across both runs.
  result = run(request(0, 0));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message, kExpired);
  EXPECT_TRUE(service_->requests().empty());
  EXPECT_EQ(app_->opened.size(), 2u);
}

// A maximum expiry must not wrap the deadline to before now, and a 1 ms interval must still poll;
// the single approval then completes.
TEST_F(SignIn, HugeExpiryAndIntervalDoNotOverflow) {
  service_->script("POST", kTokenPath, {approved()});
  service_->script("POST", kExchangePath, {session()});
  auto result = run(request(std::numeric_limits<std::uint64_t>::max(), 1));
  ASSERT_TRUE(result.ok()) << result.error().message;
}

// Each answer here ends the run after one poll: refusals other than pending and slow_down,
// unreadable bodies, and non-2xx statuses, including a 302 that is not followed.
TEST_F(SignIn, TokenEndpointOutcomes) {
  struct Case {
    json answer;
    std::string message;
  };
  const std::string url = base_ + kTokenPath;
  // Missing-field messages here carry no position, a 299 is read as success, and the truncated
  // body's message stops before the parser's echo of the partial credential.
  const std::vector<Case> cases = {
      {refusal("access_denied"), "The connector sign-in request was denied."},
      {refusal("expired_token"), kExpired},
      {refusal("invalid_grant", "The device code is not valid."), "The device code is not valid."},
      {{{"status", 400}, {"json", {{"error", "authorization_pending"}}}},
       "the service's answer could not be read: missing field \"error_description\" in "
       "DeviceTokenError"},
      {{{"status", 400}, {"body", "not json"}},
       "the service's answer could not be read: parse error at line 1, column 2: syntax error "
       "while parsing value - invalid literal"},
      {{{"status", 200}, {"json", {{"token_type", "Bearer"}}}},
       "the service's answer could not be read: missing field \"access_token\" in "
       "DeviceTokenResponse"},
      {{{"status", 200}, {"body", "{\"access_token\":\"AT-secret"}},
       "the service's answer could not be read: parse error at line 1, column 27: syntax error "
       "while parsing value - invalid string: missing closing quote"},
      {{{"status", 500}, {"body", ""}},
       "the service answered HTTP status 500 (Internal Server Error) for " + url},
      {{{"status", 401}, {"body", ""}},
       "the service answered HTTP status 401 (Unauthorized) for " + url},
      {{{"status", 302}, {"headers", {{"Location", base_ + "/elsewhere"}}}, {"body", ""}},
       "the service answered HTTP status 302 (Found) for " + url},
      {{{"status", 299}, {"body", "{\"access_token\":1}"}},
       "the service's answer could not be read: invalid type: integer `1`, expected a string for "
       "field \"access_token\" in DeviceTokenResponse"},
  };
  for (const auto& c : cases) {
    service_->reset();
    service_->script("POST", kTokenPath, {c.answer});
    auto result = run();
    ASSERT_FALSE(result.ok()) << c.answer.dump();
    EXPECT_EQ(result.error().message, c.message) << c.answer.dump();
    const auto all = service_->requests();
    ASSERT_EQ(all.size(), 1u) << c.answer.dump();  // no exchange, no redirect followed
    EXPECT_EQ(all[0].path, kTokenPath);
  }
  // Nothing from the failed runs reaches storage: no session and no owner.
  EXPECT_EQ(stored_session(), std::nullopt);
  EXPECT_EQ(read_connector_identity(*state_)->ownerUserId, std::nullopt);
}

// Exchange failures happen before any session token is held, so no revoke is sent.
TEST_F(SignIn, ExchangeOutcomes) {
  const std::string url = base_ + kExchangePath;
  struct Case {
    json answer;
    std::string message;
  };
  for (const auto& c : std::vector<Case>{
           {{{"status", 401}, {"body", ""}},
            "the service answered HTTP status 401 (Unauthorized) for " + url},
           {{{"status", 201}, {"json", {{"connectorId", kServiceId}, {"token", "t"}}}},
            "the service's answer could not be read: missing field \"userId\" in "
            "ConnectorAuthorizationResponse"},
       }) {
    service_->reset();
    service_->script("POST", kTokenPath, {approved()});
    service_->script("POST", kExchangePath, {c.answer});
    auto result = run();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message, c.message);
    EXPECT_TRUE(requests_to(kRevokePath).empty());
  }
  service_->reset();
  service_->script("POST", kTokenPath, {approved()});
  // Every attempt: curl sends again once when a reused connection drops without an answer.
  service_->set_default("POST", kExchangePath, {{"close", true}});
  auto dropped = run();
  ASSERT_FALSE(dropped.ok());
  // Transport failures are wrapped with the exchange step's prefix and URL; the rest is the HTTP
  // client's own text, so only the prefix is compared.
  const std::string prefix =
      "Could not authorize the connector session: request to " + url + " failed: ";
  EXPECT_EQ(dropped.error().message.rfind(prefix, 0), 0u) << dropped.error().message;
  EXPECT_EQ(stored_session(), std::nullopt);
}

// Each exchange succeeds over HTTP but cannot be recorded: an empty token, an id whose UUID part
// is malformed, or an empty owner.
TEST_F(SignIn, AnUnrecordableSessionIsClearedAndRevoked) {
  struct Case {
    json exchange;
    std::string token;
    std::string message;
  };
  for (const auto& c : std::vector<Case>{
           {session(""), "", "The connector session token cannot be empty."},
           {session("session-2", "connector-NOT-A-UUID"), "session-2",
            "Invalid connector state: id contains an invalid UUID: invalid length: expected 32 "
            "or 36 characters, found 10"},
           {session("session-3", kServiceId, ""), "session-3",
            "The connector owner user ID cannot be empty."},
       }) {
    service_->reset();
    service_->script("POST", kTokenPath, {approved()});
    service_->script("POST", kExchangePath, {c.exchange});
    auto result = run();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message, c.message);
    // Nothing is left in the session file or in the cache the sign-in used.
    EXPECT_FALSE(std::filesystem::exists(folder_ / "session"));
    EXPECT_EQ(load_connector_session(*app_, cache_).value(), std::nullopt);
    // Exactly one revoke goes out, with the received token as bearer even when empty, protocol
    // version 1 and no body.
    const auto revokes = requests_to(kRevokePath);
    ASSERT_EQ(revokes.size(), 1u);
    EXPECT_EQ(revokes[0].method, "POST");
    EXPECT_EQ(revokes[0].header_values("authorization"),
              std::vector<std::string>{"Bearer " + c.token});
    EXPECT_EQ(revokes[0].header_values("tesselwick-connector-protocol-version"),
              std::vector<std::string>{"1"});
    EXPECT_TRUE(revokes[0].header_values("content-type").empty());
    EXPECT_EQ(revokes[0].body, "");
  }
  // The identity keeps the requested id, so a refused id is never written.
  EXPECT_EQ(read_connector_identity(*state_)->id, requested_id_);
}

// A failed revoke does not replace the recording error; its text follows a joining sentence, both
// for a 500 answer and for a dropped connection.
TEST_F(SignIn, AFailedRevokeIsAddedToTheText) {
  const std::string first = "The connector session token cannot be empty.";
  const std::string joint = " The incomplete connector authorization could not be revoked: ";
  service_->script("POST", kTokenPath, {approved()});
  service_->script("POST", kExchangePath, {session("")});
  service_->script("POST", kRevokePath, {{{"status", 500}, {"body", ""}}});
  auto result = run();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message, first + joint +
                                        "the service answered HTTP status 500 (Internal Server "
                                        "Error) for " +
                                        base_ + kRevokePath);

  service_->reset();
  service_->script("POST", kTokenPath, {approved()});
  service_->script("POST", kExchangePath, {session("")});
  service_->set_default("POST", kRevokePath, {{"close", true}});
  result = run();
  ASSERT_FALSE(result.ok());
  const std::string prefix = first + joint + "request to " + base_ + kRevokePath + " failed: ";
  EXPECT_EQ(result.error().message.rfind(prefix, 0), 0u) << result.error().message;
}

// Binds a loopback socket to port 0 so the kernel picks a free port, reads that port back, and
// closes the socket, so nothing listens there and a connection is normally refused.
int closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), size);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  ::close(fd);
  return ntohs(address.sin_port);
}

TEST_F(SignIn, TransportFailuresAndTimeLimits) {
  // A refused connection fails the first poll with the check step's prefix.
  base_ = "http://127.0.0.1:" + std::to_string(closed_port());
  auto refused = run();
  ASSERT_FALSE(refused.ok());
  const std::string prefix =
      "Could not check the sign-in request: request to " + base_ + kTokenPath + " failed: ";
  EXPECT_EQ(refused.error().message.rfind(prefix, 0), 0u) << refused.error().message;

  // A silent service ends the sign-in once the request's time limit is over.
  base_ = service_->http_base();
  // The per-request limit, not the sign-in deadline, ends a poll or exchange that never gets an
  // answer.
  timeout_ = std::chrono::milliseconds(300);
  service_->script("POST", kTokenPath, {{{"hang", 30}}});
  auto silent = run();
  ASSERT_FALSE(silent.ok());
  EXPECT_EQ(silent.error().message.rfind("Could not check the sign-in request: ", 0), 0u);
  EXPECT_NE(silent.error().message.find("timed out"), std::string::npos) << silent.error().message;

  service_->script("POST", kTokenPath, {approved()});
  service_->script("POST", kExchangePath, {{{"hang", 30}}});
  silent = run();
  ASSERT_FALSE(silent.ok());
  EXPECT_EQ(silent.error().message.rfind("Could not authorize the connector session: ", 0), 0u);
  EXPECT_NE(silent.error().message.find("timed out"), std::string::npos) << silent.error().message;
}

// Under the release identifier a plain-http exchange is refused before sending; under the
// development identifier a token holding CR LF is refused as a header value.
TEST_F(SignIn, BearerCredentialsStayOffPlainHttpAndOutOfHeaderInjection) {
  use_identifier(std::string(kReleaseIdentifier));
  service_->script("POST", kTokenPath, {approved()});
  auto result = run();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message,
            "Could not authorize the connector session: a bearer credential is only sent over "
            "HTTPS, not to " +
                base_ + kExchangePath);
  EXPECT_TRUE(requests_to(kExchangePath).empty());

  use_identifier(std::string(kDevelopmentIdentifier));
  service_->reset();
  service_->script("POST", kTokenPath, {approved("AT\r\nX-Injected: 1")});
  result = run();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message,
            "Could not authorize the connector session: the bearer credential is not a valid "
            "HTTP header value");
  EXPECT_TRUE(requests_to(kExchangePath).empty());
}

// Refused addresses fail before any poll with one text whatever the reason; accepted ones open and
// then meet the scripted denial.
TEST_F(SignIn, OnlyWebPagesAreOpened) {
  struct Case {
    std::string identifier;
    std::string url;
    bool opened;
  };
  const std::string dev(kDevelopmentIdentifier);
  const std::string release(kReleaseIdentifier);
  for (const auto& c : std::vector<Case>{
           {release, "https://sign-in.example/device?code=1", true},
           {dev, "http://127.0.0.1:42238/device", true},
           {dev, "http://localhost/device", true},
           {release, "http://localhost/device", false},
           {dev, "http://sign-in.example/device", false},
           {dev, "file:///etc/passwd", false},
           {dev, "javascript:alert(1)", false},
           {dev, "--help", false},
           {dev, "https://sign-in.example/a b", false},
           {dev, "https://sign-in.example/\n", false},
           {dev, "", false},
       }) {
    use_identifier(c.identifier);
    service_->reset();
    service_->script("POST", kTokenPath, {refusal("access_denied")});
    auto r = request();
    r.verificationUrl = c.url;
    auto result = run(r);
    ASSERT_FALSE(result.ok());
    if (c.opened) {
      EXPECT_EQ(app_->opened, std::vector<std::string>{c.url});
      EXPECT_EQ(result.error().message, "The connector sign-in request was denied.");
    } else {
      EXPECT_TRUE(app_->opened.empty()) << c.url;
      EXPECT_EQ(result.error().message,
                "Could not open the sign-in page: the sign-in page address is not an HTTPS "
                "address.")
          << c.url;
      EXPECT_TRUE(service_->requests().empty());
    }
  }
  use_identifier(dev);
  // An error from the application's open call is passed on after the same prefix.
  app_->open_error = "no browser is configured";
  auto result = run();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message, "Could not open the sign-in page: no browser is configured");
}

// Clearing base_url makes the sign-in resolve the address from the identifier, which must match
// exactly, so a case variant is refused, and only after the page has opened.
TEST_F(SignIn, TheIdentifierChoosesTheService) {
  use_identifier("com.tesselwick.Vorra");
  SignInSettings s = settings();
  s.base_url = nullptr;
  auto result = run_connector_authorization(*app_, *state_, request(), s);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message,
            "Unsupported Tesselwick application identifier: com.tesselwick.Vorra");
  EXPECT_EQ(app_->opened, std::vector<std::string>{kPage});  // the page opens first

  auto release = connector_service_base_url(kReleaseIdentifier);
  auto development = connector_service_base_url(kDevelopmentIdentifier);
  ASSERT_TRUE(release.ok() && development.ok());
  // Release uses https and development http, and neither base has a path after the host.
  EXPECT_EQ(release->rfind("https://", 0), 0u);
  EXPECT_EQ(development->rfind("http://", 0), 0u);
  for (const auto& base : {*release, *development}) {
    EXPECT_EQ(base.find('/', base.find("//") + 2), std::string::npos) << base;
  }
  EXPECT_FALSE(connector_service_base_url("").ok());
}

// Runs the fixture over TLS: a TLS double, its https base and the release identifier, which
// refuses plain http.
class SignInTls : public SignIn {
 protected:
  static void SetUpTestSuite() { secure_ = std::make_unique<ServiceDouble>(true); }
  static void TearDownTestSuite() { secure_.reset(); }
  void SetUp() override {
    start(secure_.get());
    base_ = service_->https_base();
    use_identifier(std::string(kReleaseIdentifier));
  }
  static inline std::unique_ptr<ServiceDouble> secure_;
};

// With the double's CA every request is TLS and the sign-in completes; with another CA or none,
// the first poll fails naming the certificate.
TEST_F(SignInTls, TheTestCaIsTrustedAndOthersAreNot) {
  ca_file_ = service_->ca_file();
  service_->script("POST", kTokenPath, {pending(), approved()});
  service_->script("POST", kExchangePath, {session()});
  auto result = run();
  ASSERT_TRUE(result.ok()) << result.error().message;
  const auto all = service_->requests();
  ASSERT_EQ(all.size(), 3u);
  for (const auto& r : all) EXPECT_TRUE(r.tls);
  EXPECT_EQ(stored_session(), "session-1");

  for (const std::optional<std::string>& trust :
       {std::optional<std::string>(service_->other_ca_file()), std::optional<std::string>()}) {
    ca_file_ = trust;
    service_->reset();
    result = run();
    ASSERT_FALSE(result.ok());
    const std::string prefix =
        "Could not check the sign-in request: request to " + base_ + kTokenPath + " failed: ";
    EXPECT_EQ(result.error().message.rfind(prefix, 0), 0u) << result.error().message;
    EXPECT_NE(result.error().message.find("certificate"), std::string::npos)
        << result.error().message;
    // The handshake fails before the double records any request.
    EXPECT_TRUE(service_->requests().empty());
  }
}

}  // namespace
}  // namespace tw::connector
