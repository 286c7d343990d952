/*
 * Sends single HTTP or HTTPS requests through libcurl and turns statuses and reader failures into
 * readable error text. HttpClient keeps one curl easy handle, which it creates on the first send
 * and resets before every send, so options never carry over between requests. Each send checks the
 * URL, the scheme and every header before it touches the handle, so a rejected request never
 * reaches the network. The answer body is gathered by collect into a BodySink capped at kMaxBody,
 * and only the status and the body go back to the caller.
 */
#include "app/connector/http_client.h"

#include <curl/curl.h>

#include <mutex>

namespace tw::connector {

namespace {

// The body cap is 16 MiB, which is 16,777,216 bytes. collect accepts a body of exactly this size
// and refuses the first chunk that would pass it.
constexpr std::size_t kMaxBody = 16 * 1024 * 1024;

void global_init() {
  // call_once makes curl_global_init run a single time for the whole process, however many clients
  // are built and on however many threads.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Rejects any byte below 0x20 and the byte 0x7f, so CR, LF and tab can never split a header line
// or extend it. Bytes from 0x80 upward pass.
bool valid_header_value(std::string_view value) {
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) return false;
  }
  return true;
}

}  // namespace

Result<UrlParts> parse_http_url(const std::string& url) {
  CURLU* handle = curl_url();
  if (handle == nullptr) return make_error("out of memory");
  UrlParts parts;
  char* scheme = nullptr;
  char* host = nullptr;
  // The && chain stops at the first call that fails and leaves the later pointers null. Both
  // pointers start null, so the frees below also cover a chain that stopped early.
  const bool ok = curl_url_set(handle, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
                  curl_url_get(handle, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
                  curl_url_get(handle, CURLUPART_HOST, &host, 0) == CURLUE_OK;
  if (ok) {
    parts.scheme = scheme;
    parts.host = host;
  }
  curl_free(scheme);
  curl_free(host);
  curl_url_cleanup(handle);
  if (!ok) return make_error("the address " + url + " is not a valid URL");
  return parts;
}

namespace {

// Returns an empty view for any status not listed here, and http_status_error then adds no phrase.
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

struct BodySink {
  std::string body;
  bool too_large = false;
};

// Returning 0 instead of the offered byte count makes curl abort the transfer. too_large lets send
// tell this abort apart from other failures. Example: with 16,777,000 bytes held, a 300-byte chunk
// gives 16,777,300, which is more than 16,777,216, so the chunk is refused.
size_t collect(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  const size_t bytes = size * count;
  if (sink->body.size() + bytes > kMaxBody) {
    sink->too_large = true;
    return 0;
  }
  sink->body.append(data, bytes);
  return bytes;
}

// Owns the curl_slist and frees it when it leaves scope. add replaces the list only when the
// append succeeds, so a failed append still leaves the old list in place for the destructor to
// free.
struct HeaderList {
  curl_slist* list = nullptr;
  ~HeaderList() { curl_slist_free_all(list); }
  bool add(const std::string& line) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (next == nullptr) return false;
    list = next;
    return true;
  }
};

}  // namespace

// Holds the reusable easy handle. send creates it on first use, and the destructor cleans it up
// only if it was ever made.
struct HttpClient::Handle {
  CURL* curl = nullptr;
  ~Handle() {
    if (curl != nullptr) curl_easy_cleanup(curl);
  }
};

HttpClient::HttpClient(HttpClientSettings settings)
    : settings_(std::move(settings)), handle_(std::make_unique<Handle>()) {
  global_init();
}

HttpClient::~HttpClient() = default;

Result<HttpResponse> HttpClient::send(const HttpRequest& request) {
  auto parts = parse_http_url(request.url);
  if (!parts) return std::move(parts).error();
  if (parts->scheme != "https" && parts->scheme != "http") {
    return make_error("the address " + request.url + " is neither HTTP nor HTTPS");
  }
  HeaderList headers;
  if (request.bearer) {
    const bool plain_allowed = settings_.allow_loopback_http && is_loopback_host(parts->host);
    if (parts->scheme != "https" && !plain_allowed) {
      return make_error("a bearer credential is only sent over HTTPS, not to " + request.url);
    }
    if (!valid_header_value(*request.bearer)) {
      return make_error("the bearer credential is not a valid HTTP header value");
    }
    // curl drops a custom header whose value is empty; "Bearer " always has a value.
    if (!headers.add("Authorization: Bearer " + *request.bearer))
      return make_error("out of memory");
  }
  // A header name must be non-empty and contain no colon, and neither the name nor the value may
  // contain control bytes. A caller's header therefore cannot add a second line or change its own
  // name.
  for (const auto& [name, value] : request.headers) {
    if (!valid_header_value(name) || !valid_header_value(value) || name.empty() ||
        name.find(':') != std::string::npos) {
      return make_error("the header " + name + " is not a valid HTTP header");
    }
    if (!headers.add(name + ": " + value)) return make_error("out of memory");
  }
  // An empty "Name:" line tells curl to leave out a header it would add by itself.
  if (!headers.add(request.json_body ? "Content-Type: application/json" : "Content-Type:") ||
      !headers.add("Expect:")) {
    return make_error("out of memory");
  }

  if (handle_->curl == nullptr) handle_->curl = curl_easy_init();
  CURL* curl = handle_->curl;
  if (curl == nullptr) return make_error("the HTTP client could not be created");
  // The reset clears every option left by the previous send, such as CUSTOMREQUEST or POST, before
  // this request sets its own.
  curl_easy_reset(curl);

  char error_text[CURL_ERROR_SIZE] = {0};
  BodySink sink;
  // A per-request timeout replaces the one in the settings. CURLOPT_TIMEOUT_MS bounds the whole
  // transfer, from connecting to the last body byte.
  const auto timeout = request.timeout.value_or(settings_.timeout);
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are not followed. A 3xx therefore comes back as the response, and the Authorization
  // header is never sent on to a Location target.
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps curl from using signals, which matters when a send runs off the main thread.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.list);
  if (settings_.ca_file) curl_easy_setopt(curl, CURLOPT_CAINFO, settings_.ca_file->c_str());
  // Without a JSON body this binds an empty string, so a bare POST sends zero bytes.
  const std::string& body = request.json_body ? *request.json_body : std::string();
  // A JSON body switches on POST mode. For a PUT, the custom request below then replaces the
  // method name while the body stays, so registration's PUT carries its JSON.
  if (request.method == "POST" || request.json_body) {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }
  // GET is curl's default and POST was set above. Any other method name, such as PUT or DELETE, is
  // sent exactly as given.
  if (request.method != "POST" && request.method != "GET") {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  const CURLcode code = curl_easy_perform(curl);
  // The error buffer lives on this stack frame, but the handle outlives it, so curl must forget
  // the buffer before send returns.
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
  if (code != CURLE_OK) {
    // too_large is checked first because the abort in collect otherwise shows up only as curl's
    // generic write-error text.
    std::string cause = sink.too_large          ? "the answer is larger than 16 MiB"
                        : error_text[0] != '\0' ? std::string(error_text)
                                                : std::string(curl_easy_strerror(code));
    return make_error("request to " + request.url + " failed: " + cause);
  }
  HttpResponse response;
  // Any status, 404 or 500 included, counts as success here. Callers decide what a status means.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
  response.body = std::move(sink.body);
  return response;
}

// Example: status 401 and URL U give "the service answered HTTP status 401 (Unauthorized) for U".
// Status 599 has no phrase, so the parentheses are left out.
std::string http_status_error(const HttpResponse& response, std::string_view url) {
  std::string text = "the service answered HTTP status " + std::to_string(response.status);
  if (const auto phrase = reason_phrase(response.status); !phrase.empty()) {
    text += " (" + std::string(phrase) + ")";
  }
  return text + " for " + std::string(url);
}

std::string http_decoding_error(std::string_view reader_error) {
  return "the service's answer could not be read: " + std::string(reader_error);
}

bool is_loopback_host(std::string_view host) {
  // Accepts the IPv6 loopback address both with and without brackets.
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

}  // namespace tw::connector
