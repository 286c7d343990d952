#include "tests/support/loopback_server.h"

#ifdef _WIN32
#include <winsock2.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <gtest/gtest.h>

#include <future>
#include <string>

#include "base/tcp_socket.h"
#include "tests/support/wait_until.h"

namespace tw::testing {
namespace {

// A client of the server's port; empty when refused.
OwnedTcpSocket connect_to(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
#ifdef _WIN32
  OwnedTcpSocket client(static_cast<TcpSocket>(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP)));
  const SOCKET s = static_cast<SOCKET>(client.get());
#else
  OwnedTcpSocket client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int s = static_cast<int>(client.get());
#endif
  if (::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return {};
  return client;
}

bool send_text(const OwnedTcpSocket& client, const std::string& text) {
  LoopbackServer::Connection sender(client.get());
  return sender.send(text);
}

std::string read_to_end(const OwnedTcpSocket& client) {
  LoopbackServer::Connection reader(client.get());
  return reader.receive_to_end();
}

// A connection held open does not keep the next one waiting, and each request is read whole
// however it is split.
TEST(LoopbackServer, ServesEachConnectionWhileAnotherIsHeldOpen) {
  LoopbackServer server([](LoopbackServer::Connection& c) {
    const std::string request = c.receive_http_request();
    if (request.size() < 4) return;  // the held connection, at the stop
    c.send("got " + std::to_string(request.size()) + ": " + request.substr(request.size() - 4));
  });
  const OwnedTcpSocket held = connect_to(server.port());
  ASSERT_TRUE(held.valid());
  ASSERT_TRUE(wait_until([&] { return server.accepted() == 1; }));

  const OwnedTcpSocket client = connect_to(server.port());
  const std::string head = "POST /x HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\n";
  ASSERT_TRUE(send_text(client, head + "01234"));
  ASSERT_TRUE(send_text(client, "56789"));
  EXPECT_EQ(read_to_end(client), "got " + std::to_string(head.size() + 10) + ": 6789");
  EXPECT_EQ(server.accepted(), 2);
  EXPECT_EQ(server.url("/p"), "http://127.0.0.1:" + std::to_string(server.port()) + "/p");
}

TEST(LoopbackServer, StopEndsTheOpenConnectionsAndRefusesNewOnes) {
  std::promise<std::string> seen;
  LoopbackServer server([&](LoopbackServer::Connection& c) { seen.set_value(c.receive_to_end()); });
  const OwnedTcpSocket client = connect_to(server.port());
  ASSERT_TRUE(send_text(client, "partial"));
  ASSERT_TRUE(wait_until([&] { return server.accepted() == 1; }));
  server.stop();
  // The handler has returned, and the connection is closed.
  EXPECT_EQ(seen.get_future().get(), "partial");
  EXPECT_EQ(read_to_end(client), "");
  EXPECT_FALSE(connect_to(server.port()).valid());
  server.stop();
}

}  // namespace
}  // namespace tw::testing
