/*
 * Carries out HttpClient's exchanges with libcurl. exchange checks the request against the shared
 * rules, builds a header list, resets and configures one reused easy handle, and runs the transfer
 * synchronously. The two callbacks share a Transfer on exchange's stack. on_header acts at the end
 * of the final header block: it checks the announced length and tells the sink. on_body enforces
 * the size cap and then collects or forwards each chunk. Any failed transfer becomes a single
 * error text naming the URL, with a size refusal taking priority over curl's own message.
 */
#include "app/platform/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <mutex>

namespace tw {

// curl_global_init has to run before any easy handle exists. call_once makes the first caller,
// whether a client's constructor or the process's own set-up, run it a single time while other
// callers wait.
void init_http_transport() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// curl's URL parser decides validity here. Scheme and host are copied out only when all three
// steps succeed. The handle and both strings are released on every path, and any failure gives the
// same message naming the address.
Result<UrlParts> parse_http_url(const std::string& url) {
  CURLU* handle = curl_url();
  if (handle == nullptr) return make_error("out of memory");
  UrlParts parts;
  char* scheme = nullptr;
  char* host = nullptr;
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

// One exchange's body: collected into `body`, or handed to the caller's sink.
struct Transfer {
  CURL* curl = nullptr;
  const HttpBodySink* sink = nullptr;
  // received never exceeds max_bytes, because on_body refuses a chunk before adding it. So
  // max_bytes - received cannot wrap.
  std::uint64_t max_bytes = 0;
  std::uint64_t received = 0;
  std::string body;
  // started means the answer passed the length check and the sink was told. too_large means a
  // callback stopped the transfer for size, and it selects the error text.
  bool started = false;
  bool too_large = false;

  // Inside the header callback this is the status of the block being read, so an interim 1xx block
  // shows as below 200.
  long status() const {
    long code = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
    return code;
  }

  // Decides once per transfer. Example with max_bytes 65536: an announced 65537 sets too_large and
  // returns false, so the sink never hears of the answer. An unknown length, or 65536, marks the
  // answer started and calls the sink's started with the status and length. Every later call
  // returns true at once.
  bool start(std::optional<std::uint64_t> length) {
    if (started) return true;
    if (length && *length > max_bytes) {
      too_large = true;
      return false;
    }
    started = true;
    if (sink != nullptr && sink->started) sink->started(status(), length);
    return true;
  }
};

// curl hands over one header line per call. Only the blank line that ends a block matters.
// Returning 0 instead of the line's size makes curl abort the transfer with an error.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const size_t bytes = size * count;
  const std::string_view line(data, bytes);
  if (line != "\r\n" && line != "\n") return bytes;
  // The end of a header block; an interim 1xx block is followed by the real answer.
  if (transfer->status() < 200) return bytes;
  // -1 stays when the block announced no length, and it becomes an empty optional.
  curl_off_t length = -1;
  curl_easy_getinfo(transfer->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  const bool fits =
      transfer->start(length >= 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(length))
                                  : std::nullopt);
  return fits ? bytes : 0;
}

// start returns true at once when the header callback has already started the answer. Example with
// cap 1024 and 1000 bytes received: a 24-byte chunk passes, while a 25-byte chunk sets too_large
// and aborts. So a body of exactly the cap is accepted.
size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const size_t bytes = size * count;
  if (!transfer->start(std::nullopt)) return 0;
  if (bytes > transfer->max_bytes - transfer->received) {
    transfer->too_large = true;
    return 0;
  }
  transfer->received += bytes;
  // Without a sink the body is collected. A sink without a chunk function drops the bytes, but
  // they still count toward the cap.
  if (transfer->sink == nullptr) {
    transfer->body.append(data, bytes);
  } else if (transfer->sink->chunk) {
    transfer->sink->chunk(std::string_view(data, bytes));
  }
  return bytes;
}

// curl's stall span is in whole seconds, so this rounds up. For example, 1500 ms becomes 2 s, and
// both 1 ms and 0 ms become 1 s because of the floor.
long whole_seconds_up(std::chrono::milliseconds duration) {
  return std::max<long>(1, static_cast<long>((duration.count() + 999) / 1000));
}

// Owns the curl header list and frees it on every return from exchange. A failed append leaves the
// list unchanged and returns false.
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

// The easy handle is created on a client's first exchange and then reused by each later one.
struct HttpClient::Handle {
  CURL* curl = nullptr;
  ~Handle() {
    if (curl != nullptr) curl_easy_cleanup(curl);
  }
};

HttpClient::HttpClient(HttpClientSettings settings)
    : settings_(std::move(settings)), handle_(std::make_unique<Handle>()) {
  init_http_transport();
}

HttpClient::~HttpClient() = default;

// The request rules run before any curl work, so a refused bearer or header never reaches curl.
// Then the header list is built, the handle is reset and configured, and perform runs with the
// stack Transfer wired to both callbacks.
Result<HttpResponse> HttpClient::exchange(const HttpRequest& request, const HttpBodySink* sink) {
  auto parts = check_http_request(request, settings_);
  if (!parts) return std::move(parts).error();
  HeaderList headers;
  // curl drops a custom header whose value is empty; "Bearer " always has a value.
  if (request.bearer && !headers.add("Authorization: Bearer " + *request.bearer)) {
    return make_error("out of memory");
  }
  for (const auto& [name, value] : request.headers) {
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
  // Clears every option of the previous exchange, including pointers into its Transfer, header
  // list and error buffer, which no longer exist.
  curl_easy_reset(curl);

  // curl writes its detailed message here during perform. The pointer is cleared right after
  // perform, before this buffer goes out of scope.
  char error_text[CURL_ERROR_SIZE] = {0};
  Transfer transfer;
  transfer.curl = curl;
  transfer.sink = sink;
  transfer.max_bytes = request.max_body_bytes;
  const auto timeout = request.timeout.value_or(settings_.timeout);
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  // Time limits then work without signals, which matters when other threads run.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);
  if (request.connect_timeout) {
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(request.connect_timeout->count()));
  }
  // A stall is less than 1 byte per second across the whole span. For example, a 2500 ms stall
  // limit becomes 3 s.
  if (request.stall_timeout) {
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, whole_seconds_up(*request.stall_timeout));
  }
  // A proxy's own "200 Connection established" is not the answer.
  curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.list);
  if (settings_.ca_file) curl_easy_setopt(curl, CURLOPT_CAINFO, settings_.ca_file->c_str());
  // The conditional yields a string copy whose life the reference extends to the end of exchange;
  // an absent body posts zero bytes.
  const std::string& body = request.json_body ? *request.json_body : std::string();
  // Examples: GET with a body goes out as POST. PUT with a body posts the data under the PUT
  // method. DELETE without a body sends only the custom method.
  if (request.method == "POST" || request.json_body) {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }
  if (request.method != "POST" && request.method != "GET") {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  const CURLcode code = curl_easy_perform(curl);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
  if (code != CURLE_OK) {
    // too_large comes first because an aborted callback only produces curl's generic write error.
    // Otherwise curl's detailed text is used, then the code's general text.
    const std::string cause = transfer.too_large      ? http_too_large_cause(transfer.max_bytes)
                              : error_text[0] != '\0' ? std::string(error_text)
                                                      : std::string(curl_easy_strerror(code));
    return make_error(http_transport_error(request.url, cause));
  }
  // On success the sink's started has then run exactly once, with no length if no header end
  // triggered it earlier.
  transfer.start(std::nullopt);
  HttpResponse response;
  response.status = transfer.status();
  response.body = std::move(transfer.body);
  return response;
}

}  // namespace tw
