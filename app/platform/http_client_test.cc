/*
 * Checks HttpClient against a loopback server that serves one connection. It covers streaming into
 * a sink, the body-size cap for streamed and collected bodies, and the method, headers and JSON
 * body on the wire. It also checks that redirects are returned rather than followed, the bearer
 * and header rules, and the time limit. Each test builds its server and sends through a fresh
 * client. It then inspects the response or error and, where it matters, the raw request the server
 * saw.
 */
#include "app/platform/http_client.h"

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/loopback_server.h"

namespace tw {
namespace {

using testing::LoopbackServer;

// Answers the first request on a loopback port with a fixed reply, then closes the connection;
// a later one gets nothing. With no reply it stays silent until the client gives up.
class OneShotServer {
 public:
  // The handler runs for every connection, but only the first one does anything.
  explicit OneShotServer(std::optional<std::string> reply)
      : reply_(std::move(reply)), server_([this](LoopbackServer::Connection& c) { serve(c); }) {}

  std::string url(std::string_view path = "/package") const { return server_.url(path); }
  // The request as it arrived, head and body; waits for the exchange to end.
  const std::string& request() {
    // No longer than a client would; then the server stops, and nothing writes the request.
    if (exchanged_.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      server_.stop();
    }
    return request_;
  }

 private:
  // exchange makes the first connection win and sends later ones back at once, so done_ is set a
  // single time. After the optional reply, shutting the sending side marks the end of an
  // unannounced body. Waiting for the client to close comes before the exchange counts as done.
  void serve(LoopbackServer::Connection& c) {
    if (answered_.exchange(true)) return;
    request_ = c.receive_http_request();
    if (reply_) {
      c.send(*reply_);
      c.shutdown_sending();
    }
    (void)c.receive_to_end();
    done_.set_value();
  }

  std::optional<std::string> reply_;
  std::string request_;
  std::atomic<bool> answered_{false};
  std::promise<void> done_;
  // Built from done_, which is declared first and so already exists here.
  std::shared_future<void> exchanged_ = done_.get_future().share();
  LoopbackServer server_;  // last: its handlers have ended before what they use goes
};

// Example: reply("200 OK", "{}", true) gives "HTTP/1.1 200 OK\r\nConnection:
// close\r\nContent-Length: 2\r\n\r\n{}". Without announce, the body ends where the server closes.
std::string reply(std::string_view status, const std::string& body, bool announce,
                  std::string_view extra_headers = "") {
  std::string text = "HTTP/1.1 " + std::string(status) + "\r\nConnection: close\r\n";
  text += extra_headers;
  if (announce) text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return text + "\r\n" + body;
}

// response starts as an error, so a stream that never assigns it fails the test.
struct Streamed {
  std::vector<std::pair<long, std::optional<std::uint64_t>>> starts;
  std::string body;
  Result<HttpResponse> response = make_error("not sent");
};

HttpClientSettings loopback_allowed(bool allowed) {
  HttpClientSettings settings;
  settings.allow_loopback_http = allowed;
  return settings;
}

// A GET to the server's default path with the given body cap and the client's default time limit.
HttpRequest get(const OneShotServer& server, std::uint64_t cap) {
  HttpRequest request;
  request.method = "GET";
  request.url = server.url();
  request.max_body_bytes = cap;
  return request;
}

// Sends one GET through a sink that records every started call and appends every chunk. The server
// lives only for this call.
Streamed stream(const std::string& server_reply, std::uint64_t cap) {
  OneShotServer server(server_reply);
  HttpClient client;
  const HttpRequest request = get(server, cap);
  Streamed out;
  HttpBodySink sink;
  sink.started = [&](long status, std::optional<std::uint64_t> length) {
    out.starts.emplace_back(status, length);
  };
  sink.chunk = [&](std::string_view chunk) { out.body.append(chunk); };
  out.response = client.send(request, sink);
  return out;
}

// A 300 KiB body with a cap of exactly its size, sent announced, unannounced and on a 404. Each
// time the sink hears one start with the status and announced length, then gets the whole body,
// and the response keeps none.
TEST(HttpClientSink, BodyArrivesInTheSinkAfterOneStart) {
  const std::string body(300 * 1024, 'p');
  struct Case {
    const char* status;
    bool announce;
    long expected_status;
  } cases[] = {{"200 OK", true, 200}, {"200 OK", false, 200}, {"404 Not Found", true, 404}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.status) + (c.announce ? " with length" : " without length"));
    auto got = stream(reply(c.status, body, c.announce), body.size());
    ASSERT_TRUE(got.response) << got.response.error().message;
    EXPECT_EQ(got.response->status, c.expected_status);
    EXPECT_TRUE(got.response->body.empty());
    ASSERT_EQ(got.starts.size(), 1u);
    EXPECT_EQ(got.starts[0].first, c.expected_status);
    EXPECT_EQ(got.starts[0].second,
              c.announce ? std::optional<std::uint64_t>(body.size()) : std::nullopt);
    EXPECT_EQ(got.body, body);
  }
}

// A cap of 65536 against 65537 bytes. The message shows the cap as 64 KiB.
TEST(HttpClientSink, SizeCapEndsTheTransfer) {
  const std::string body(64 * 1024 + 1, 'p');
  // Announced: refused before a byte reaches the sink. Unannounced: cut off at the cap.
  for (const bool announce : {true, false}) {
    SCOPED_TRACE(announce ? "with length" : "without length");
    auto got = stream(reply("200 OK", body, announce), 64 * 1024);
    ASSERT_FALSE(got.response);
    EXPECT_TRUE(got.response.error().message.ends_with("failed: the answer is larger than 64 KiB"))
        << got.response.error().message;
    // When the length is unannounced, up to the cap may reach the sink before the refusal.
    EXPECT_LE(got.body.size(), 64u * 1024);
    if (announce) {
      EXPECT_TRUE(got.starts.empty());
      EXPECT_TRUE(got.body.empty());
    }
  }
  // Exactly at the cap passes, also for a collected body.
  OneShotServer server(reply("200 OK", std::string(1024, 'q'), false));
  // 1024 bytes under a 1024 cap: equal passes, and only more fails.
  HttpClient client;
  auto collected = client.send(get(server, 1024));
  ASSERT_TRUE(collected) << collected.error().message;
  EXPECT_EQ(collected->body, std::string(1024, 'q'));
}

TEST(HttpClientSink, CollectedBodyHasTheSameCap) {
  // A 500 answer is capped too. An announced 3000 bytes against a 2999 cap fails with the
  // byte-count wording.
  OneShotServer server(reply("500 Internal Server Error", std::string(3000, 'e'), true));
  HttpClient client;
  auto collected = client.send(get(server, 2999));
  ASSERT_FALSE(collected);
  EXPECT_EQ(collected.error().message,
            "request to " + server.url() + " failed: the answer is larger than 2999 bytes");
}

TEST(HttpClient, RequestCarriesMethodHeadersAndJsonBody) {
  OneShotServer server(reply("200 OK", "{}", true));
  HttpClient client(loopback_allowed(true));
  HttpRequest request;
  request.method = "PUT";
  request.url = server.url("/connectors/capabilities/computer?x=1");
  request.headers = {{"tesselwick-connector-protocol-version", "1"}};
  request.bearer = "session-token";
  request.json_body = R"({"enabled":true})";
  auto sent = client.send(request);
  ASSERT_TRUE(sent) << sent.error().message;
  EXPECT_EQ(sent->status, 200);
  EXPECT_EQ(sent->body, "{}");
  const std::string& got = server.request();
  EXPECT_TRUE(got.starts_with("PUT /connectors/capabilities/computer?x=1 HTTP/1.1\r\n")) << got;
  for (const char* line : {"\r\ntesselwick-connector-protocol-version: 1\r\n",
                           "\r\nAuthorization: Bearer session-token\r\n"}) {
    EXPECT_NE(got.find(line), std::string::npos) << line << " missing in\n" << got;
  }
  EXPECT_NE(got.find("\r\nContent-Type: application/json"), std::string::npos) << got;
  EXPECT_TRUE(got.ends_with("\r\n\r\n{\"enabled\":true}")) << got;
}

TEST(HttpClient, RedirectIsTheAnswer) {
  // Following it would ask the server again, which answers nobody twice.
  OneShotServer server{std::string()};
  // The redirect points at the other server's /elsewhere, so a followed redirect would reach that
  // server there first.
  OneShotServer redirecting(
      reply("302 Found", "moved", true, "Location: " + server.url("/elsewhere") + "\r\n"));
  HttpClient client;
  HttpRequest request = get(redirecting, 1024);
  // A generous limit for the redirecting exchange itself.
  request.timeout = std::chrono::milliseconds(20000);
  auto sent = client.send(request);
  ASSERT_TRUE(sent) << sent.error().message;
  EXPECT_EQ(sent->status, 302);
  EXPECT_EQ(sent->body, "moved");
  // The target still waits for its first request. This one releases it with a short limit, and its
  // failure on the empty reply is ignored. Seeing /package rather than /elsewhere shows that no
  // redirect reached the target.
  HttpRequest unblock = get(server, 1024);
  unblock.timeout = std::chrono::milliseconds(200);
  (void)client.send(unblock);
  EXPECT_TRUE(server.request().starts_with("GET /package ")) << server.request();
}

// The cases are loopback HTTP without permission, a non-loopback host over HTTP with permission,
// and a non-HTTP scheme. Each fails before sending, and the secret never appears in the message.
TEST(HttpClient, BearerStaysOffPlainHttpUnlessLoopbackIsAllowed) {
  struct Case {
    const char* url;
    bool allow_loopback;
    const char* error;
  } cases[] = {
      {"http://127.0.0.1:9/x", false, "a bearer credential is only sent over HTTPS, not to "},
      {"http://service.invalid:9/x", true, "a bearer credential is only sent over HTTPS, not to "},
      {"ftp://127.0.0.1:9/x", true, " is neither HTTP nor HTTPS"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    HttpClient client(loopback_allowed(c.allow_loopback));
    HttpRequest request;
    request.url = c.url;
    request.bearer = "secret";
    auto sent = client.send(request);
    ASSERT_FALSE(sent);
    EXPECT_NE(sent.error().message.find(c.error), std::string::npos) << sent.error().message;
    EXPECT_EQ(sent.error().message.find("secret"), std::string::npos);
  }
  // CR LF inside a value would start a new header line. It is refused over HTTPS too, where the
  // bearer rule plays no part.
  HttpClient client;
  HttpRequest request;
  request.url = "https://127.0.0.1:9/x";
  request.headers = {{"X-Split", "a\r\nInjected: 1"}};
  auto sent = client.send(request);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message, "the header X-Split is not a valid HTTP header");
}

// The server reads the request and never answers. A 300 ms limit ends the exchange with a
// transport error naming the address.
TEST(HttpClient, SilentServerEndsAtTheTimeLimit) {
  OneShotServer server(std::nullopt);
  HttpClientSettings quick;
  quick.timeout = std::chrono::milliseconds(300);
  HttpClient client(quick);
  auto sent = client.send(get(server, 1024));
  ASSERT_FALSE(sent);
  EXPECT_TRUE(sent.error().message.starts_with("request to " + server.url() + " failed: "))
      << sent.error().message;
}

}  // namespace
}  // namespace tw
