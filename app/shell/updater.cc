// The update check, the package download and the order of download, check and install.

#include <algorithm>
#include <charconv>
#include <utility>

#include "app/platform/http_client.h"
#include "app/shell/updater.h"
#include "base/base64.h"

namespace tw::shell {

namespace {

// The only values accepted for the Windows install mode; updater_settings refuses any other.
constexpr std::string_view kInstallModes[] = {"quiet", "passive", "basicUi"};

// Empty text is not numeric, so an empty identifier never counts as a number.
bool all_digits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Letters, digits and hyphens only, with at least one character; used for pre-release and build
// identifiers.
bool identifier_chars(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

// Splits at every dot and keeps empty pieces: "1..2" gives "1", "" and "2", and "" gives one empty
// piece, which the callers' checks then refuse. For the last piece dot is npos, and substr clamps
// the oversized length to the end of the text.
std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const auto dot = text.find('.', start);
    parts.push_back(text.substr(start, dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

// Orders one pair of pre-release identifiers: a numeric one comes before an alphanumeric one,
// numbers compare by length and then digit by digit, and other text compares by byte order.
// parse_version refuses leading zeros, so for its output a longer number is larger: "10" comes
// after "9".
int compare_identifiers(const std::string& a, const std::string& b) {
  const bool a_numeric = all_digits(a);
  const bool b_numeric = all_digits(b);
  if (a_numeric && b_numeric) {
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
  }
  if (a_numeric != b_numeric) return a_numeric ? -1 : 1;
  return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

// The same opening text appears in update_failure_line's table.
Error check_failure(Error cause) {
  return std::move(cause).with_context("Could not check for updates");
}

Error download_failure(Error cause) {
  return std::move(cause).with_context("Could not download the update");
}

// No credential travels with either request, so the client's plain-HTTP allowance stays off; the
// address rule is check_update_address.
HttpClientSettings http_settings(const UpdaterSettings& settings,
                                 std::chrono::milliseconds timeout) {
  return HttpClientSettings{
      .timeout = timeout, .ca_file = settings.ca_file, .allow_loopback_http = false};
}

// Each caller passes its own body limit: kMaxUpdateAnswerBytes for the check and
// kMaxUpdatePackageBytes for the package.
HttpRequest get_request(const std::string& url, std::uint64_t max_body_bytes) {
  HttpRequest request;
  request.method = "GET";
  request.url = url;
  request.max_body_bytes = max_body_bytes;
  return request;
}

}  // namespace

// The checks run in order, and the first problem is returned inside the same invalid-configuration
// sentence. They cover the updater object, exactly one string endpoint, a string public key and an
// optional install mode from kInstallModes; then the key must decode and the endpoint must pass
// check_update_address.
Result<UpdaterSettings> updater_settings(const runtime::AppConfig& config) {
  const auto invalid = [](std::string_view what) {
    return make_error("The updater configuration is invalid: " + std::string(what) + ".");
  };
  if (!config.plugins.is_object() || !config.plugins.contains("updater")) {
    return invalid("there are no updater settings");
  }
  const auto& updater = config.plugins["updater"];
  if (!updater.is_object() || !updater.contains("endpoints") || !updater["endpoints"].is_array() ||
      updater["endpoints"].size() != 1 || !updater["endpoints"][0].is_string()) {
    return invalid("it needs exactly one endpoint");
  }
  if (!updater.contains("pubkey") || !updater["pubkey"].is_string()) {
    return invalid("the public key is missing");
  }
  UpdaterSettings settings;
  settings.endpoint = updater["endpoints"][0].get<std::string>();
  settings.public_key = updater["pubkey"].get<std::string>();
  // Without this entry, install_mode keeps the default it has in UpdaterSettings.
  if (updater.contains("windows") && updater["windows"].contains("installMode")) {
    const auto& mode = updater["windows"]["installMode"];
    if (!mode.is_string() || std::find(std::begin(kInstallModes), std::end(kInstallModes),
                                       mode.get<std::string>()) == std::end(kInstallModes)) {
      return invalid("the Windows install mode is not quiet, passive or basicUi");
    }
    settings.install_mode = mode.get<std::string>();
  }
  settings.current_version = config.version;
  // Only the development identifier lets a loopback http endpoint pass check_update_address.
  settings.development = config.identifier == kDevelopmentIdentifier;
  if (auto key = decode_updater_public_key(settings.public_key); !key) {
    return invalid(key.error().message);
  }
  if (auto address = check_update_address(settings.endpoint, settings.development); !address) {
    return invalid(address.error().message);
  }
  return settings;
}

// Peels the parts off from the right: the build after the first '+', the pre-release after the
// first '-' of what remains, then exactly three dot-separated numbers. "1.2.3-rc.1+b.05" gives 1,
// 2 and 3, pre-release "rc" and "1", and build "b.05"; leading zeros are allowed only in build
// identifiers.
Result<Version> parse_version(std::string_view text) {
  const auto refuse = [&] {
    return make_error("\"" + std::string(text) + "\" is not a semantic version");
  };
  Version version;
  std::string_view core = text;
  if (const auto plus = core.find('+'); plus != std::string_view::npos) {
    version.build = std::string(core.substr(plus + 1));
    for (const auto part : split_dots(version.build)) {
      if (!identifier_chars(part)) return refuse();
    }
    core = core.substr(0, plus);
  }
  // The split is at the first dash only, so "1.0.0-alpha-1" keeps "alpha-1" as one identifier;
  // "1.0.0-" yields an empty piece and is refused.
  if (const auto dash = core.find('-'); dash != std::string_view::npos) {
    for (const auto part : split_dots(core.substr(dash + 1))) {
      if (!identifier_chars(part) || (all_digits(part) && part.size() > 1 && part[0] == '0')) {
        return refuse();
      }
      version.pre_release.emplace_back(part);
    }
    core = core.substr(0, dash);
  }
  const auto numbers = split_dots(core);
  if (numbers.size() != 3) return refuse();
  std::uint64_t* fields[] = {&version.major, &version.minor, &version.patch};
  for (int i = 0; i < 3; ++i) {
    const auto part = numbers[i];
    if (!all_digits(part) || (part.size() > 1 && part[0] == '0')) return refuse();
    // A number above the uint64 range makes from_chars report an error, so it is refused rather
    // than wrapped.
    const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), *fields[i]);
    if (error != std::errc() || end != part.data() + part.size()) return refuse();
  }
  return version;
}

// Returns -1, 0 or 1 by precedence. The three numbers decide first. A version without a
// pre-release then ranks above one with it. After that the identifiers compare one by one, and a
// shorter list that matches so far ranks lower: 1.0.0-alpha < 1.0.0-alpha.1 < 1.0.0. Build text is
// never compared.
int compare_versions(const Version& a, const Version& b) {
  if (a.major != b.major) return a.major < b.major ? -1 : 1;
  if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
  if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
  // A pre-release precedes its release.
  if (a.pre_release.empty() != b.pre_release.empty()) return a.pre_release.empty() ? 1 : -1;
  const std::size_t common = std::min(a.pre_release.size(), b.pre_release.size());
  for (std::size_t i = 0; i < common; ++i) {
    if (const int order = compare_identifiers(a.pre_release[i], b.pre_release[i]); order != 0) {
      return order;
    }
  }
  if (a.pre_release.size() == b.pre_release.size()) return 0;
  return a.pre_release.size() < b.pre_release.size() ? -1 : 1;
}

Result<UpdateManifest> parse_update_manifest(std::string_view body) {
  // Parsing throws no exception; malformed JSON comes back discarded and is reported like an
  // answer that is not an object.
  const auto answer = nlohmann::json::parse(body, nullptr, false);
  if (answer.is_discarded() || !answer.is_object()) {
    return make_error("the update answer is not a JSON object");
  }
  UpdateManifest manifest;
  // version, url and signature must each be present as non-empty text; the first one missing names
  // itself in the error.
  for (const auto& [key, field] :
       {std::pair{"version", &manifest.version}, std::pair{"url", &manifest.url},
        std::pair{"signature", &manifest.signature}}) {
    if (!answer.contains(key) || !answer[key].is_string() ||
        answer[key].get<std::string>().empty()) {
      return make_error("the update answer has no text \"" + std::string(key) + "\"");
    }
    *field = answer[key].get<std::string>();
  }
  // notes may be absent or null, and either case leaves manifest.notes as it was.
  if (answer.contains("notes") && !answer["notes"].is_null()) {
    if (!answer["notes"].is_string())
      return make_error("the update answer's \"notes\" is not a text");
    manifest.notes = answer["notes"].get<std::string>();
  }
  if (auto version = parse_version(manifest.version); !version) {
    Error cause = std::move(version).error();
    cause.message.insert(0, "the update answer's version ");
    return cause;
  }
  return manifest;
}

// https always passes. http passes only in development and only with a loopback host. Any other
// scheme fails, and a URL that parse_http_url refuses returns that refusal.
Status check_update_address(std::string_view url, bool development) {
  auto parts = parse_http_url(std::string(url));
  if (!parts) return std::move(parts).error();
  if (parts->scheme == "https") return {};
  if (parts->scheme == "http" && development && is_loopback_host(parts->host)) {
    return {};
  }
  return make_error("the address " + std::string(url) + " is not HTTPS");
}

Result<std::optional<AvailableUpdate>> check_for_update(const UpdaterSettings& settings) {
  // The page shows the last update's failure as it shows a failed check.
  TW_TRY(earlier_install_outcome());
  if (auto address = check_update_address(settings.endpoint, settings.development); !address) {
    return check_failure(std::move(address).error());
  }
  auto current = parse_version(settings.current_version);
  if (!current) {
    Error cause = std::move(current).error();
    cause.message.insert(0, "the current version ");
    return check_failure(std::move(cause));
  }

  HttpClient client(http_settings(settings, settings.check_timeout));
  HttpRequest request = get_request(settings.endpoint, kMaxUpdateAnswerBytes);
  request.headers = {{"Accept", "application/json"}};
  auto response = client.send(request);
  if (!response) return check_failure(std::move(response).error());
  // 204 means no update is offered, and it is not a failure.
  if (response->status == 204) return std::optional<AvailableUpdate>();
  if (response->status != 200) {
    return check_failure(make_error(http_status_error(*response, settings.endpoint)));
  }
  auto manifest = parse_update_manifest(response->body);
  if (!manifest) return check_failure(std::move(manifest).error());
  // parse_update_manifest has already accepted this version, so the dereference holds a value. An
  // offer equal to or older than the current version counts as none.
  if (compare_versions(*parse_version(manifest->version), *current) <= 0) {
    return std::optional<AvailableUpdate>();
  }
  // The download address is judged here as well, so a refused address fails the check rather than
  // the later download.
  if (auto address = check_update_address(manifest->url, settings.development); !address) {
    return check_failure(
        std::move(address).error().with_context("the update answer's download address is refused"));
  }
  return std::optional<AvailableUpdate>(
      AvailableUpdate{std::move(*manifest), settings.current_version});
}

Result<HttpBodyBuffer> download_update(const UpdaterSettings& settings,
                                       const UpdateManifest& manifest,
                                       const DownloadObserver& observer) {
  // Checked again because any manifest can be passed in, not only one that came from
  // check_for_update.
  if (auto address = check_update_address(manifest.url, settings.development); !address) {
    return download_failure(std::move(address).error());
  }
  HttpClient client(http_settings(settings, settings.download_timeout));
  HttpRequest request = get_request(manifest.url, kMaxUpdatePackageBytes);
  request.connect_timeout = settings.connect_timeout;
  request.stall_timeout = settings.download_stall_timeout;
  std::optional<Result<HttpBodyBuffer>> package;
  HttpBodySink sink;
  // Only a success answer is the package; an error page is dropped and its status reported.
  sink.started = [&](long status, std::optional<std::uint64_t> length) {
    if (status != 200) return;
    package = HttpBodyBuffer::for_answer(length, kMaxUpdatePackageBytes);
    if (*package && observer.started) observer.started(length);
  };
  // Chunks are dropped when no buffer exists or it has already failed. A failed append replaces
  // the buffer with its error, so every later chunk is dropped and the error is reported after
  // send.
  sink.chunk = [&](std::string_view chunk) {
    if (!package || !*package) return;
    if (Status kept = (*package)->append(chunk); !kept) {
      package = std::move(kept).error();
      return;
    }
    if (observer.progress) observer.progress(chunk.size());
  };
  auto response = client.send(request, sink);
  if (!response) return download_failure(std::move(response).error());
  if (response->status != 200) {
    return download_failure(make_error(http_status_error(*response, manifest.url)));
  }
  // package is still empty when no 200 answer started a body.
  if (!package) return download_failure(make_error("the answer had no body"));
  if (!*package) return download_failure(std::move(*package).error());
  if (observer.finished) observer.finished();
  return std::move(**package);
}

// Decodes the configured key and the base64 signature, then checks the package with minisign. Each
// failure is reworded as "The update was refused: <cause>.", the opening that update_failure_line
// recognises.
Status verify_update_package(const UpdaterSettings& settings, const UpdateManifest& manifest,
                             std::string_view package) {
  const auto refuse = [](Error cause) {
    cause.message = "The update was refused: " + cause.message + ".";
    return cause;
  };
  auto key = decode_updater_public_key(settings.public_key);
  if (!key) return refuse(std::move(key).error());
  auto signature = base64_decode(manifest.signature);
  if (!signature) return refuse(make_error("the signature is not base64"));
  if (auto verified = verify_minisign(*key, *signature, package); !verified) {
    return refuse(std::move(verified).error());
  }
  return {};
}

// Install only ever receives a package that downloaded fully and passed verification; the first
// failing stage returns its error.
Result<InstallOutcome> download_and_install(const UpdaterSettings& settings,
                                            const AvailableUpdate& update,
                                            const DownloadObserver& observer) {
  auto package = download_update(settings, update.manifest, observer);
  if (!package) return std::move(package).error();
  TW_TRY(verify_update_package(settings, update.manifest, package->view()));
  return install_update(settings, update.manifest, package->view());
}

// Swaps a known opening for its user line and keeps the cause, so "Could not download the update:
// timed out" becomes the download line followed by "timed out". A message with no known opening
// gets the general prefix instead.
std::string update_failure_line(const Error& failure) {
  static constexpr std::pair<std::string_view, std::string_view> kSteps[] = {
      {"Could not check for updates: ", "Tesselwick could not check for updates: "},
      {"Could not download the update: ", "Tesselwick could not download the update: "},
      {"The update was refused: ", "Tesselwick refused the update: "},
      {"Could not install the update: ", "Tesselwick could not install the update: "},
  };
  std::string_view cause = failure.message;
  for (const auto& [page, line] : kSteps) {
    if (cause.starts_with(page)) return std::string(line) + std::string(cause.substr(page.size()));
  }
  return "Tesselwick could not update: " + failure.message;
}

std::string package_file_name(std::string_view url) {
  std::string_view path = url.substr(0, url.find_first_of("?#"));
  if (const auto scheme = path.find("://"); scheme != std::string_view::npos) {
    path.remove_prefix(scheme + 3);
    const auto slash = path.find('/');
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash);
  }
  const auto last = path.rfind('/');
  const std::string_view name = last == std::string_view::npos ? path : path.substr(last + 1);
  return name.empty() ? std::string("package") : std::string(name);
}

}  // namespace tw::shell
