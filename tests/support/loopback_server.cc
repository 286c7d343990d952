/*
 * Gives the platform-independent reads of a Connection, all built on receive, and the server's
 * URL.
 */
#include "tests/support/loopback_server.h"

namespace tw::testing {

namespace {

// Only the two exact spellings are found, and each must follow a CRLF; with no such header the
// length is 0, and a value that is not a number makes stoul throw.
std::size_t content_length(std::string_view head) {
  for (const std::string_view name : {"\r\nContent-Length: ", "\r\ncontent-length: "}) {
    const auto at = head.find(name);
    if (at != std::string_view::npos) return std::stoul(std::string(head.substr(at + name.size())));
  }
  return 0;
}

}  // namespace

std::string LoopbackServer::Connection::receive_to_end() {
  std::string text;
  char buffer[4096];
  // Stops at end of stream (0) or at an error (negative) and keeps what has arrived.
  for (long got; (got = receive(buffer, sizeof buffer)) > 0;) {
    text.append(buffer, static_cast<std::size_t>(got));
  }
  return text;
}

std::string LoopbackServer::Connection::receive_exactly(std::size_t size) {
  std::string text(size, '\0');
  std::size_t got = 0;
  for (long n; got < size && (n = receive(text.data() + got, size - got)) > 0;) {
    got += static_cast<std::size_t>(n);
  }
  // Shrinks the text to the bytes that actually came.
  text.resize(got);
  return text;
}

std::string LoopbackServer::Connection::receive_http_request() {
  std::string text;
  std::size_t wanted = std::string::npos;
  char buffer[4096];
  // Bytes beyond `wanted` that arrive in the same read are kept in the result.
  while (wanted == std::string::npos || text.size() < wanted) {
    const long got = receive(buffer, sizeof buffer);
    if (got <= 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
    const auto head_end = text.find("\r\n\r\n");
    if (wanted == std::string::npos && head_end != std::string::npos) {
      // The head passed in keeps the last header's CRLF, so stoul stops at "\r". For example, a
      // head_end of 100 and Content-Length 5 give a wanted of 100 + 4 + 5 = 109.
      wanted = head_end + 4 + content_length(std::string_view(text).substr(0, head_end + 2));
    }
  }
  return text;
}

std::string LoopbackServer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

}  // namespace tw::testing
