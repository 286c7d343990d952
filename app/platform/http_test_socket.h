#pragma once
// The few TCP calls the HTTP client's tests need for their loopback server, on either system.

#include <cstddef>
#include <cstdint>

namespace tw::testing {

using TestSocket = std::intptr_t;
inline constexpr TestSocket kNoTestSocket = -1;

// A listener on 127.0.0.1 at a port the system picks.
TestSocket listen_loopback(int* port);
// The first connection within `timeout_ms`, or kNoTestSocket.
TestSocket accept_within(TestSocket listener, int timeout_ms);
// Bytes moved; 0 or less at the end of the stream or on an error.
long receive_some(TestSocket socket, char* buffer, std::size_t size);
long send_some(TestSocket socket, const char* data, std::size_t size);
void shutdown_sending(TestSocket socket);
void close_test_socket(TestSocket socket);

}  // namespace tw::testing
