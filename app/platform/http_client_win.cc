// WinHTTP behind the one HTTP client: the system's proxy settings and certificate store, with
// redirects, cookies and automatic authentication switched off so that an answer is exactly what
// the server said. Requests run synchronously; every blocking step gets the time left of the
// whole exchange as its limit, so the exchange ends near its deadline.
#include <windows.h>
// windows.h first: winhttp.h relies on its types.
#include <winhttp.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <vector>

#include "app/platform/http_client.h"
#include "base/wide_text.h"

namespace tw {

// Outside the unnamed namespace: HttpClient::Handle holds one.
struct InternetCloser {
  // Closes any WinHTTP handle, whether session, connection or request, when its Internet owner
  // goes.
  void operator()(HINTERNET handle) const { WinHttpCloseHandle(handle); }
};
using Internet = std::unique_ptr<void, InternetCloser>;

namespace {

using Clock = std::chrono::steady_clock;

// The certificate problems of the last secure failure, reported through the status callback.
struct SecureFailure {
  // OR-ed across every report for the request; 0 means no certificate problem was reported.
  DWORD flags = 0;
};

// WinHTTP calls this for the request handle with the context set in open_request, which is the
// address of that exchange's SecureFailure. Other statuses, a missing context and too-short info
// are ignored.
void CALLBACK on_status(HINTERNET, DWORD_PTR context, DWORD status, void* info, DWORD length) {
  if (status != WINHTTP_CALLBACK_STATUS_SECURE_FAILURE || context == 0 || info == nullptr ||
      length < sizeof(DWORD)) {
    return;
  }
  reinterpret_cast<SecureFailure*>(context)->flags |= *static_cast<const DWORD*>(info);
}

// Joins the texts of the set bits in table order, separated by ", ". For example, INVALID_CA
// together with CERT_CN_INVALID gives "it was not issued by a trusted authority, it names another
// host". If no listed bit is set, the result is empty.
std::string certificate_problem(DWORD flags) {
  struct Flag {
    DWORD bit;
    const char* text;
  };
  static constexpr Flag kFlags[] = {
      {WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA, "it was not issued by a trusted authority"},
      {WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID, "it names another host"},
      {WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID, "it has expired or is not yet valid"},
      {WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED, "it has been revoked"},
      {WINHTTP_CALLBACK_STATUS_FLAG_CERT_REV_FAILED, "its revocation could not be checked"},
      {WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CERT, "it is not valid"},
      {WINHTTP_CALLBACK_STATUS_FLAG_CERT_WRONG_USAGE, "it is not meant for servers"},
  };
  std::string text;
  for (const auto& flag : kFlags) {
    if ((flags & flag.bit) == 0) continue;
    text += text.empty() ? "" : ", ";
    text += flag.text;
  }
  return text;
}

// WinHTTP's codes have no system message text (and none at all under some runtimes).
std::string winhttp_error_text(DWORD code, DWORD secure_flags) {
  // Every text ends with the numeric code, so unlisted codes stay traceable. The certificate codes
  // use the callback's flags and fall back to the general secure-connection text when none were
  // reported.
  std::string text;
  switch (code) {
    case ERROR_WINHTTP_TIMEOUT:
      text = "the operation timed out";
      break;
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      text = "the server name could not be resolved";
      break;
    case ERROR_WINHTTP_CANNOT_CONNECT:
      text = "could not connect to the server";
      break;
    case ERROR_WINHTTP_CONNECTION_ERROR:
      text = "the connection to the server was reset";
      break;
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
      text = "the server's answer is not valid HTTP";
      break;
    case ERROR_WINHTTP_INVALID_URL:
    case ERROR_WINHTTP_UNRECOGNIZED_SCHEME:
      text = "the address is not valid";
      break;
    case ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED:
      text = "the server asked for a client certificate";
      break;
    case ERROR_WINHTTP_SECURE_INVALID_CA:
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
    case ERROR_WINHTTP_SECURE_CERT_REV_FAILED:
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
    case ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE:
    case ERROR_WINHTTP_SECURE_FAILURE: {
      const std::string problem = certificate_problem(secure_flags);
      text = problem.empty() ? "the secure connection to the server failed"
                             : "the server's certificate is not trusted: " + problem;
      break;
    }
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
      text = "the secure connection to the server failed";
      break;
    case ERROR_NOT_ENOUGH_MEMORY:
      text = "out of memory";
      break;
    default:
      text = "WinHTTP failed";
  }
  return text + " (WinHTTP error " + std::to_string(code) + ")";
}

// Catches NUL through space (0x20) and DEL. Bytes from 0x80 up pass, so UTF-8 addresses are not
// refused here.
bool has_control_or_space(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte <= 0x20 || byte == 0x7f;
  });
}

// Only A to Z change, so bytes outside ASCII are kept as they are.
std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// parts holds the UTF-8 scheme and host for the shared rules. host, port, path and secure feed
// WinHttpConnect and WinHttpOpenRequest.
struct CrackedUrl {
  UrlParts parts;
  std::wstring host;
  INTERNET_PORT port = 0;
  std::wstring path;  // path and query
  bool secure = false;
};

Result<CrackedUrl> crack_url(const std::string& url) {
  const auto invalid = [&] { return make_error("the address " + url + " is not a valid URL"); };
  if (url.empty() || has_control_or_space(url)) return invalid();
  const auto colon = url.find(':');
  // A colon at position 0 would mean an empty scheme.
  if (colon == std::string::npos || colon == 0) return invalid();
  CrackedUrl cracked;
  cracked.parts.scheme = lower_ascii(std::string_view(url).substr(0, colon));
  if (cracked.parts.scheme != "http" && cracked.parts.scheme != "https") {
    // Only the scheme matters for an address the client will not use.
    const auto rest = std::string_view(url).substr(colon + 1);
    if (rest.starts_with("//")) {
      cracked.parts.host = std::string(rest.substr(2, rest.find_first_of("/:?#", 2) - 2));
    }
    return cracked;
  }
  const std::wstring wide = to_wide(url);
  URL_COMPONENTS components{};
  components.dwStructSize = sizeof components;
  // Nonzero lengths with null pointers make WinHttpCrackUrl return pointers into `wide` with their
  // lengths. So `wide` has to outlive every use of components below.
  components.dwHostNameLength = static_cast<DWORD>(-1);
  components.dwUrlPathLength = static_cast<DWORD>(-1);
  components.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (!WinHttpCrackUrl(wide.c_str(), static_cast<DWORD>(wide.size()), 0, &components) ||
      components.lpszHostName == nullptr || components.dwHostNameLength == 0) {
    return invalid();
  }
  cracked.host.assign(components.lpszHostName, components.dwHostNameLength);
  auto host = to_utf8(cracked.host);
  if (!host) return invalid();
  cracked.parts.host = *host;
  // An IPv6 literal gets brackets, so the shared rules see "[::1]" in the same form as the other
  // transport.
  if (cracked.parts.host.find(':') != std::string::npos && !cracked.parts.host.starts_with("[")) {
    cracked.parts.host = "[" + cracked.parts.host + "]";
  }
  cracked.port = components.nPort;
  if (components.lpszUrlPath != nullptr) {
    cracked.path.assign(components.lpszUrlPath, components.dwUrlPathLength);
  }
  if (components.lpszExtraInfo != nullptr) {
    // The fragment stays on this side, as every client does.
    std::wstring extra(components.lpszExtraInfo, components.dwExtraInfoLength);
    extra = extra.substr(0, extra.find(L'#'));
    cracked.path += extra;
  }
  if (cracked.path.empty()) cracked.path = L"/";
  cracked.secure = components.nScheme == INTERNET_SCHEME_HTTPS;
  return cracked;
}

// Reads the header as text into 32 wide characters; size comes back in bytes. No header,
// non-digits, no digits or more than 19 digits count as unannounced. The 19-digit limit keeps
// value * 10 + digit within 64 bits.
std::optional<std::uint64_t> content_length(HINTERNET request) {
  std::array<wchar_t, 32> text{};
  DWORD size = static_cast<DWORD>(text.size() * sizeof(wchar_t));
  if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_CONTENT_LENGTH, WINHTTP_HEADER_NAME_BY_INDEX,
                           text.data(), &size, WINHTTP_NO_HEADER_INDEX)) {
    return std::nullopt;
  }
  const std::size_t chars = size / sizeof(wchar_t);
  if (chars == 0 || chars > 19) return std::nullopt;
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < chars; ++i) {
    if (text[i] < L'0' || text[i] > L'9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(text[i] - L'0');
  }
  return value;
}

// Time left of the exchange for one blocking step, never more than `cap`; at least 1 ms.
int step_limit(Clock::time_point deadline, std::optional<std::chrono::milliseconds> cap) {
  // Example: 1500.2 ms left with a cap of 1000 gives ceil 1501, then 1000. A passed deadline gives
  // a negative count, clamped to 1, and the top clamp keeps the value within int.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  if (cap) left = std::min(left, *cap);
  return static_cast<int>(std::clamp<long long>(left.count(), 1, 0x7fffffff));
}

// The system's proxy configuration; older systems know only the WinHTTP-wide setting. Null
// with the thread's last error set when neither opens.
HINTERNET open_session() {
  // Automatic proxy first. If that fails, the WinHTTP-wide setting is used, and a failure there
  // leaves its own last error.
  HINTERNET session = WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY,
                                  WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
  if (session != nullptr) return session;
  return WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                     WINHTTP_NO_PROXY_BYPASS, 0);
}

// One request on its way: its deadline, the certificate problems the status callback reports
// (so it stays where the request handle points to it), and its failures, each naming the
// address.
class WinHttpExchange {
 public:
  // The deadline starts here, so time spent opening the session and connecting counts against the
  // same limit.
  WinHttpExchange(const HttpRequest& request, std::chrono::milliseconds timeout)
      : request_(request), timeout_(timeout), deadline_(Clock::now() + timeout) {}
  WinHttpExchange(const WinHttpExchange&) = delete;
  WinHttpExchange& operator=(const WinHttpExchange&) = delete;

  // Uses the certificate flags collected so far, which only the secure failure codes read.
  Error failed(DWORD code) const {
    return make_error(
        http_transport_error(request_.url, winhttp_error_text(code, secure_failure_.flags)));
  }

  // The request with redirects, cookies and authentication off and every limit set.
  Result<Internet> open_request(HINTERNET connection, const CrackedUrl& url) {
    // As the Linux transport: a body with GET goes out as POST.
    const std::string method =
        request_.method == "GET" && request_.json_body ? std::string("POST") : request_.method;
    // WINHTTP_FLAG_SECURE makes the request use TLS on the connection's port when the scheme was
    // https.
    Internet handle(WinHttpOpenRequest(connection, to_wide(method).c_str(), url.path.c_str(),
                                       nullptr, WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                       url.secure ? WINHTTP_FLAG_SECURE : 0));
    if (!handle) return failed(GetLastError());
    HINTERNET req = handle.get();
    // Each disabled feature could add exchanges, or change the answer, without the caller asking.
    DWORD disabled =
        WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_AUTHENTICATION;
    if (!WinHttpSetOption(req, WINHTTP_OPTION_DISABLE_FEATURE, &disabled, sizeof disabled)) {
      return failed(GetLastError());
    }
    // The callback gets a pointer into this object, which is why copying is deleted. exchange
    // declares the request handle after `run`, so that handle closes before the object goes.
    DWORD_PTR context = reinterpret_cast<DWORD_PTR>(&secure_failure_);
    WinHttpSetOption(req, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context);
    WinHttpSetStatusCallback(req, &on_status, WINHTTP_CALLBACK_FLAG_SECURE_FAILURE, 0);

    // WinHttpSetTimeouts takes resolve, connect, send and receive limits. Each gets the time left,
    // and connecting is further capped by connect_timeout.
    const int whole = step_limit(deadline_, std::nullopt);
    const int connect = step_limit(deadline_, request_.connect_timeout);
    if (!WinHttpSetTimeouts(req, whole, connect, whole, whole)) return failed(GetLastError());
    // Waiting for the answer's headers gets the time left, with no other cap.
    if (!set_limit(req, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, std::nullopt)) {
      return failed(GetLastError());
    }
    return handle;
  }

  // The headers and the body, then the wait for the answer's headers.
  Status send(HINTERNET req) {
    std::string header_text;
    if (request_.bearer) header_text += "Authorization: Bearer " + *request_.bearer + "\r\n";
    for (const auto& [name, value] : request_.headers) {
      header_text += name + ": " + value + "\r\n";
    }
    if (request_.json_body) header_text += "Content-Type: application/json\r\n";
    const std::wstring headers = to_wide(header_text);
    const std::string empty;
    const std::string& body = request_.json_body ? *request_.json_body : empty;
    if (body.size() > 0xffffffffu) return make_error("the request body is too large");
    const auto body_size = static_cast<DWORD>(body.size());
    if (!WinHttpSendRequest(req, headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(),
                            static_cast<DWORD>(headers.size()),
                            body.empty() ? WINHTTP_NO_REQUEST_DATA : const_cast<char*>(body.data()),
                            body_size, body_size, 0)) {
      return failed_by_now(GetLastError());
    }
    if (!WinHttpReceiveResponse(req, nullptr)) return failed_by_now(GetLastError());
    return {};
  }

  // The status, then the body into the response or the sink, within the size limit.
  Result<HttpResponse> receive(HINTERNET req, const HttpBodySink* sink) {
    HttpResponse response;
    DWORD status = 0;
    DWORD status_size = sizeof status;
    if (!WinHttpQueryHeaders(req, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &status_size,
                             WINHTTP_NO_HEADER_INDEX)) {
      return failed(GetLastError());
    }
    response.status = static_cast<long>(status);
    const auto length = content_length(req);
    if (length && *length > request_.max_body_bytes) return too_large();
    if (sink != nullptr && sink->started) sink->started(response.status, length);

    std::vector<char> buffer(64 * 1024);
    std::uint64_t received = 0;
    for (;;) {
      // Checked before every read, since each read alone may last up to its own limit.
      if (Clock::now() >= deadline_) return timed_out();
      // Set again for each read so that it follows the shrinking time left, capped by
      // stall_timeout.
      if (!set_limit(req, WINHTTP_OPTION_RECEIVE_TIMEOUT, request_.stall_timeout)) {
        return failed(GetLastError());
      }
      DWORD got = 0;
      if (!WinHttpReadData(req, buffer.data(), static_cast<DWORD>(buffer.size()), &got)) {
        return failed_by_now(GetLastError());
      }
      // A read of 0 bytes is the end of the body.
      if (got == 0) break;
      // received never passes the cap, so the subtraction cannot wrap. Example with cap 1024: 1000
      // received and 24 more pass, while 25 more fail.
      if (got > request_.max_body_bytes - received) return too_large();
      received += got;
      const std::string_view chunk(buffer.data(), got);
      if (sink == nullptr) {
        response.body.append(chunk);
      } else if (sink->chunk) {
        sink->chunk(chunk);
      }
    }
    return response;
  }

 private:
  // Reports the exchange's whole limit, not the time actually spent.
  Error timed_out() const {
    return make_error(http_transport_error(
        request_.url,
        "Operation timed out after " + std::to_string(timeout_.count()) + " milliseconds"));
  }

  // A step that fails once the deadline has passed failed for the deadline.
  Error failed_by_now(DWORD code) const {
    // Example: a read that fails after the deadline because its limit was the 1 ms minimum reads
    // as a timeout, not as the WinHTTP code.
    return Clock::now() >= deadline_ ? timed_out() : failed(code);
  }

  Error too_large() const {
    return make_error(
        http_transport_error(request_.url, http_too_large_cause(request_.max_body_bytes)));
  }

  // A failed set leaves GetLastError for the caller's failed().
  bool set_limit(HINTERNET req, DWORD option, std::optional<std::chrono::milliseconds> cap) {
    DWORD ms = static_cast<DWORD>(step_limit(deadline_, cap));
    return WinHttpSetOption(req, option, &ms, sizeof ms) != FALSE;
  }

  // Borrowed: the exchange lives only inside HttpClient::exchange, within the caller's request.
  const HttpRequest& request_;
  std::chrono::milliseconds timeout_;
  Clock::time_point deadline_;
  SecureFailure secure_failure_;
};

}  // namespace

// Nothing process-wide to set up; each client opens its own session on first use.
void init_http_transport() {}

// Goes through the same cracking as the requests, so addresses are judged here exactly as they
// will be sent.
Result<UrlParts> parse_http_url(const std::string& url) {
  auto cracked = crack_url(url);
  if (!cracked) return std::move(cracked).error();
  return std::move(cracked->parts);
}

// Opened on the client's first exchange and reused by later ones; a new connection handle is made
// for each exchange.
struct HttpClient::Handle {
  Internet session;
};

HttpClient::HttpClient(HttpClientSettings settings)
    : settings_(std::move(settings)), handle_(std::make_unique<Handle>()) {}

HttpClient::~HttpClient() = default;

// The shared rules run first, so a refused bearer or header is reported before the CA-file
// refusal. The connection is declared before the request handle, so the request handle closes
// first. `run` outlives both, keeping its SecureFailure valid while the callback can still fire.
Result<HttpResponse> HttpClient::exchange(const HttpRequest& request, const HttpBodySink* sink) {
  TW_TRY(check_http_request(request, settings_));
  if (settings_.ca_file) {
    return make_error(http_transport_error(
        request.url,
        "a private CA file is not used here; the server's certificate is checked "
        "against the Windows certificate store"));
  }
  TW_ASSIGN_OR_RETURN(const CrackedUrl url, crack_url(request.url));
  WinHttpExchange run(request, request.timeout.value_or(settings_.timeout));
  if (!handle_->session) {
    HINTERNET session = open_session();
    // run exists before the session opens so that even this failure names the address.
    if (session == nullptr) return run.failed(GetLastError());
    handle_->session.reset(session);
  }
  Internet connection(WinHttpConnect(handle_->session.get(), url.host.c_str(), url.port, 0));
  if (!connection) return run.failed(GetLastError());
  TW_ASSIGN_OR_RETURN(const Internet handle, run.open_request(connection.get(), url));
  TW_TRY(run.send(handle.get()));
  return run.receive(handle.get(), sink);
}

}  // namespace tw
