/*
 * Checks a request before it is sent and builds the error texts the client reports:
 * check_http_request validates the address, the bearer credential and the headers, and returns the
 * parsed address. Both send overloads go through exchange, which receives a null sink when none is
 * given. is_loopback_host decides where plain HTTP may carry a bearer credential.
 */
#include "app/platform/http_client.h"

#include <algorithm>

namespace tw {

namespace {

// Known phrases only; any other status gives an empty text, and http_status_error then leaves out
// the parentheses.
std::string_view reason_phrase(long status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 413:
      return "Payload Too Large";
    case 415:
      return "Unsupported Media Type";
    case 422:
      return "Unprocessable Entity";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "";
  }
}

// Refuses control bytes, CR and LF among them, so a value cannot begin another header line; bytes
// of 0x80 and above pass.
bool valid_header_value(std::string_view value) {
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) return false;
  }
  return true;
}

// Larger units only for exact multiples: 2048 gives "2 KiB", 1048576 gives "1 MiB", and 1536 stays
// "1536 bytes".
std::string size_text(std::uint64_t bytes) {
  constexpr std::uint64_t kKiB = 1024;
  if (bytes >= kKiB * kKiB && bytes % (kKiB * kKiB) == 0) {
    return std::to_string(bytes / (kKiB * kKiB)) + " MiB";
  }
  if (bytes >= kKiB && bytes % kKiB == 0) return std::to_string(bytes / kKiB) + " KiB";
  return std::to_string(bytes) + " bytes";
}

}  // namespace

// The first failing check is returned: address, scheme, bearer rules, then each header in order.
Result<UrlParts> check_http_request(const HttpRequest& request,
                                    const HttpClientSettings& settings) {
  auto parts = parse_http_url(request.url);
  if (!parts) return std::move(parts).error();
  if (parts->scheme != "https" && parts->scheme != "http") {
    return make_error("the address " + request.url + " is neither HTTP nor HTTPS");
  }
  if (request.bearer) {
    // Plain HTTP may carry a bearer credential only when the settings allow it and the host is
    // loopback.
    const bool plain_allowed = settings.allow_loopback_http && is_loopback_host(parts->host);
    if (parts->scheme != "https" && !plain_allowed) {
      return make_error("a bearer credential is only sent over HTTPS, not to " + request.url);
    }
    if (!valid_header_value(*request.bearer)) {
      return make_error("the bearer credential is not a valid HTTP header value");
    }
  }
  for (const auto& [name, value] : request.headers) {
    // An empty name or one with a colon is refused, because a colon would end the name early.
    if (!valid_header_value(name) || !valid_header_value(value) || name.empty() ||
        name.find(':') != std::string::npos) {
      return make_error("the header " + name + " is not a valid HTTP header");
    }
  }
  return parts;
}

Result<HttpResponse> HttpClient::send(const HttpRequest& request) {
  return exchange(request, nullptr);
}

Result<HttpResponse> HttpClient::send(const HttpRequest& request, const HttpBodySink& sink) {
  return exchange(request, &sink);
}

std::string http_transport_error(std::string_view url, std::string_view cause) {
  return "request to " + std::string(url) + " failed: " + std::string(cause);
}

std::string http_too_large_cause(std::uint64_t max_bytes) {
  return "the answer is larger than " + size_text(max_bytes);
}

std::string http_status_error(const HttpResponse& response, std::string_view url) {
  std::string text = "the service answered HTTP status " + std::to_string(response.status);
  if (const auto phrase = reason_phrase(response.status); !phrase.empty()) {
    text += " (" + std::string(phrase) + ")";
  }
  return text + " for " + std::string(url);
}

Error http_decoding_error(Error reader_error) {
  return std::move(reader_error).with_context("the service's answer could not be read");
}

bool is_loopback_host(std::string_view host) {
  // Exact matches only, so "LOCALHOST" or "127.0.0.1." are not taken.
  if (host == "localhost" || host == "[::1]" || host == "::1") return true;
  // 127.0.0.0/8 in dotted-quad form.
  if (host.substr(0, 4) != "127.") return false;
  int parts = 0;
  std::size_t start = 0;
  while (start <= host.size()) {
    const auto end = std::min(host.find('.', start), host.size());
    const auto part = host.substr(start, end - start);
    if (part.empty() || part.size() > 3) return false;
    int value = 0;
    for (const char c : part) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    if (value > 255) return false;
    ++parts;
    start = end + 1;
  }
  return parts == 4;
}

}  // namespace tw
