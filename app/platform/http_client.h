#pragma once
// The one HTTP(S) client: libcurl and the system's CA store on Linux, WinHTTP with the system's
// proxy and certificate store on Windows. Redirects are never followed, every request has a time
// limit, and a bearer credential only travels over HTTPS, or over plain HTTP to a loopback host
// when that is allowed.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace tw {

struct HttpClientSettings {
  std::chrono::milliseconds timeout{30000};
  // Trust anchors in place of the system's store (tests; Linux only, Windows refuses requests
  // that ask for it: there the test CA goes into the user's Root store).
  std::optional<std::string> ca_file;
  // The development service runs on this machine over plain HTTP.
  bool allow_loopback_http = false;
};

inline constexpr std::uint64_t kDefaultMaxBodyBytes = 16 * 1024 * 1024;

struct HttpRequest {
  std::string method = "POST";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  // Sent with "content-type: application/json"; none sends an empty body without a type.
  std::optional<std::string> json_body;
  // Sent as "Authorization: Bearer <token>".
  std::optional<std::string> bearer;
  // In place of the client's time limit for the whole exchange.
  std::optional<std::chrono::milliseconds> timeout;
  // Limits for long transfers: connecting, and how long the answer may move no byte at all.
  std::optional<std::chrono::milliseconds> connect_timeout;
  std::optional<std::chrono::milliseconds> stall_timeout;
  // A larger answer body fails the request, before it is read when its length is announced.
  std::uint64_t max_body_bytes = kDefaultMaxBodyBytes;
};

// Takes the answer body as it arrives, in place of HttpResponse::body.
struct HttpBodySink {
  // Once per answer, before its first body byte: the status and the length the server announced.
  std::function<void(long status, std::optional<std::uint64_t> length)> started;
  std::function<void(std::string_view chunk)> chunk;
};

struct HttpResponse {
  long status = 0;
  std::string body;
  bool success() const { return status >= 200 && status <= 299; }
};

// The process-wide set-up of the transport, before other threads start; a client does it too.
void init_http_transport();

class HttpClient {
 public:
  explicit HttpClient(HttpClientSettings settings = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Any answer, whatever its status; the error is the transport failure's text.
  Result<HttpResponse> send(const HttpRequest& request);
  // The same exchange with the body handed to `sink`; the response's body stays empty.
  Result<HttpResponse> send(const HttpRequest& request, const HttpBodySink& sink);

 private:
  struct Handle;
  Result<HttpResponse> exchange(const HttpRequest& request, const HttpBodySink* sink);
  HttpClientSettings settings_;
  std::unique_ptr<Handle> handle_;
};

// The text for an answer outside 200-299: its status, reason phrase and address.
std::string http_status_error(const HttpResponse& response, std::string_view url);
// The text for a body that the record reader refused.
Error http_decoding_error(Error reader_error);

struct UrlParts {
  std::string scheme;
  std::string host;
};
// Scheme and host of an absolute URL (curl's or WinHTTP's parser; controls and spaces are
// refused).
Result<UrlParts> parse_http_url(const std::string& url);

// True for "localhost", 127.0.0.0/8 and [::1].
bool is_loopback_host(std::string_view host);

// The rules every transport applies before a byte is sent: an HTTP(S) address, a bearer only
// over HTTPS (or loopback HTTP when allowed), header names and values without controls.
Result<UrlParts> check_http_request(const HttpRequest& request, const HttpClientSettings& settings);
// "request to <url> failed: <cause>"
std::string http_transport_error(std::string_view url, std::string_view cause);
// The cause for a body over the cap: "the answer is larger than 64 KiB".
std::string http_too_large_cause(std::uint64_t max_bytes);

}  // namespace tw
