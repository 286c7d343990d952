#include <winsock2.h>

#include <mutex>

#include <gtest/gtest.h>

#include "app/platform/http_client.h"
#include "app/platform/http_test_socket.h"

namespace tw::testing {

TestSocket listen_loopback(int* port) {
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  });
  const SOCKET listener = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int size = sizeof address;
  if (listener == INVALID_SOCKET ||
      ::bind(listener, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      ::listen(listener, 4) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    if (listener != INVALID_SOCKET) ::closesocket(listener);
    return kNoTestSocket;
  }
  *port = ntohs(address.sin_port);
  return static_cast<TestSocket>(listener);
}

TestSocket accept_within(TestSocket listener, int timeout_ms) {
  WSAPOLLFD waiting{static_cast<SOCKET>(listener), POLLRDNORM, 0};
  if (WSAPoll(&waiting, 1, timeout_ms) != 1) return kNoTestSocket;
  const SOCKET peer = ::accept(static_cast<SOCKET>(listener), nullptr, nullptr);
  return peer == INVALID_SOCKET ? kNoTestSocket : static_cast<TestSocket>(peer);
}

long receive_some(TestSocket socket, char* buffer, std::size_t size) {
  return ::recv(static_cast<SOCKET>(socket), buffer, static_cast<int>(size), 0);
}

long send_some(TestSocket socket, const char* data, std::size_t size) {
  return ::send(static_cast<SOCKET>(socket), data, static_cast<int>(size), 0);
}

void shutdown_sending(TestSocket socket) {
  ::shutdown(static_cast<SOCKET>(socket), SD_SEND);
}

void close_test_socket(TestSocket socket) {
  ::closesocket(static_cast<SOCKET>(socket));
}

}  // namespace tw::testing

namespace tw {
namespace {

// The Windows build trusts the user's certificate store only; a private CA file would be
// silently ignored there, so a request that asks for one fails before anything is sent.
TEST(HttpClientWin, PrivateCaFileIsRefused) {
  HttpClientSettings settings;
  settings.ca_file = "C:\\ca.pem";
  HttpClient client(settings);
  HttpRequest request;
  request.url = "https://127.0.0.1:9/x";
  auto sent = client.send(request);
  ASSERT_FALSE(sent);
  EXPECT_NE(sent.error().message.find("certificate store"), std::string::npos)
      << sent.error().message;
}

}  // namespace
}  // namespace tw
