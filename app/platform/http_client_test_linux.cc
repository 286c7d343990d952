/*
 * Runs the sink and size-cap tests against a server built directly on Linux sockets. The server
 * accepts one connection on a kernel-chosen loopback port, reads the request head, writes a fixed
 * reply, waits for the client to close and then closes. Its helpers and cases mirror the shared
 * test file, so the same expectations hold against this server.
 */
#include "app/platform/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tw {
namespace {

// Answers one request on a loopback port with a fixed reply, then closes the connection.
class OneShotServer {
 public:
  // Port 0 in the zeroed address lets the kernel choose, and getsockname reads the choice back. On
  // any failure the test is marked failed, no thread starts and port_ stays 0.
  explicit OneShotServer(std::string reply) : reply_(std::move(reply)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::listen(listener_, 1) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      ADD_FAILURE() << "no loopback listener";
      return;
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // Joins the server thread first, which ends after one exchange or after 30 s with no connection,
  // and then closes the listener.
  ~OneShotServer() {
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) ::close(listener_);
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/package"; }

 private:
  // Reads only until the blank line that ends the request head; any body is drained later. If no
  // connection arrives within 30 s, or accept fails, the thread simply ends.
  void serve() {
    pollfd waiting{listener_, POLLIN, 0};
    if (::poll(&waiting, 1, 30000) != 1) return;
    const int peer = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (peer < 0) return;
    std::string request;
    char buffer[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      const ssize_t got = ::recv(peer, buffer, sizeof buffer, 0);
      if (got <= 0) break;
      request.append(buffer, static_cast<std::size_t>(got));
    }
    // The client may hang up early (a refused body): no SIGPIPE, just stop.
    std::string_view rest = reply_;
    // send may take only part of the reply, so the loop continues from where it stopped until all
    // is sent or the peer is gone.
    while (!rest.empty()) {
      const ssize_t sent = ::send(peer, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (sent <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(sent));
    }
    ::shutdown(peer, SHUT_WR);
    // With the write side shut, the client sees the end of an unannounced body. Draining until the
    // client closes keeps the connection open while it reads.
    while (::recv(peer, buffer, sizeof buffer, 0) > 0) {
    }
    ::close(peer);
  }

  // A single reply for the single connection served.
  std::string reply_;
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// Example: reply("404 Not Found", "ab", false) gives "HTTP/1.1 404 Not Found\r\nConnection:
// close\r\n\r\nab", ended only by the close.
std::string reply(std::string_view status, const std::string& body, bool announce) {
  std::string text = "HTTP/1.1 " + std::string(status) + "\r\nConnection: close\r\n";
  if (announce) text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return text + "\r\n" + body;
}

// response starts as an error so an unassigned result fails the test.
struct Streamed {
  std::vector<std::pair<long, std::optional<std::uint64_t>>> starts;
  std::string body;
  Result<HttpResponse> response = make_error("not sent");
};

HttpRequest get(const OneShotServer& server, std::uint64_t cap) {
  HttpRequest request;
  request.method = "GET";
  request.url = server.url();
  request.max_body_bytes = cap;
  return request;
}

// One GET through a sink that records each started call and appends each chunk, against a server
// that lives for this call only.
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

// With a 300 KiB body and a cap equal to its size, each case gives one start with the status and
// any announced length, and the whole body in the sink.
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

// 65537 bytes against a 64 KiB cap fail, announced or not. Exactly 1024 against 1024 passes.
TEST(HttpClientSink, SizeCapEndsTheTransfer) {
  const std::string body(64 * 1024 + 1, 'p');
  // Announced: refused before a byte reaches the sink. Unannounced: cut off at the cap.
  for (const bool announce : {true, false}) {
    SCOPED_TRACE(announce ? "with length" : "without length");
    auto got = stream(reply("200 OK", body, announce), 64 * 1024);
    ASSERT_FALSE(got.response);
    EXPECT_TRUE(got.response.error().message.ends_with("failed: the answer is larger than 64 KiB"))
        << got.response.error().message;
    EXPECT_LE(got.body.size(), 64u * 1024);
    if (announce) {
      EXPECT_TRUE(got.starts.empty());
      EXPECT_TRUE(got.body.empty());
    }
  }
  // Exactly at the cap passes, also for a collected body.
  OneShotServer server(reply("200 OK", std::string(1024, 'q'), false));
  HttpClient client;
  auto collected = client.send(get(server, 1024));
  ASSERT_TRUE(collected) << collected.error().message;
  EXPECT_EQ(collected->body, std::string(1024, 'q'));
}

// Even a 500 answer over the cap fails, and the message gives the cap in bytes.
TEST(HttpClientSink, CollectedBodyHasTheSameCap) {
  OneShotServer server(reply("500 Internal Server Error", std::string(3000, 'e'), true));
  HttpClient client;
  auto collected = client.send(get(server, 2999));
  ASSERT_FALSE(collected);
  EXPECT_EQ(collected.error().message,
            "request to " + server.url() + " failed: the answer is larger than 2999 bytes");
}

}  // namespace
}  // namespace tw
