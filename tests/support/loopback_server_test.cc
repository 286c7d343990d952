#include "tests/support/loopback_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <future>
#include <string>

#include "base/unique_fd.h"
#include "tests/support/wait_until.h"

namespace tw::testing {
namespace {

UniqueFd connect_to(std::uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return {};
  return fd;
}

bool send_text(int fd, const std::string& text) {
  return ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<long>(text.size());
}

std::string read_to_end(int fd) {
  LoopbackServer::Connection reader(fd);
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
  const UniqueFd held = connect_to(server.port());
  ASSERT_GE(held.get(), 0);
  ASSERT_TRUE(wait_until([&] { return server.accepted() == 1; }));

  const UniqueFd client = connect_to(server.port());
  const std::string head = "POST /x HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\n";
  ASSERT_TRUE(send_text(client.get(), head + "01234"));
  ASSERT_TRUE(send_text(client.get(), "56789"));
  EXPECT_EQ(read_to_end(client.get()), "got " + std::to_string(head.size() + 10) + ": 6789");
  EXPECT_EQ(server.accepted(), 2);
  EXPECT_EQ(server.url("/p"), "http://127.0.0.1:" + std::to_string(server.port()) + "/p");
}

TEST(LoopbackServer, StopEndsTheOpenConnectionsAndRefusesNewOnes) {
  std::promise<std::string> seen;
  LoopbackServer server([&](LoopbackServer::Connection& c) { seen.set_value(c.receive_to_end()); });
  const UniqueFd client = connect_to(server.port());
  ASSERT_TRUE(send_text(client.get(), "partial"));
  ASSERT_TRUE(wait_until([&] { return server.accepted() == 1; }));
  server.stop();
  // The handler has returned, and the connection is closed.
  EXPECT_EQ(seen.get_future().get(), "partial");
  EXPECT_EQ(read_to_end(client.get()), "");
  EXPECT_LT(connect_to(server.port()).get(), 0);
  server.stop();
}

}  // namespace
}  // namespace tw::testing
