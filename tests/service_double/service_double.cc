/*
 * Runs service_double.py under python3 as a child process for one test, and drives it over HTTP
 * with libcurl. With TLS, a shell script first writes a test CA and server key pair into the
 * temporary folder, and their paths go on the command line. The constructor reads only the child's
 * first output line to learn both ports. Scripting, defaults, resets and request listing are each
 * one control request to the double. The destructor closes the child's input and waits briefly for
 * it to end.
 */
#include "tests/service_double/service_double.h"

#include <curl/curl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <thread>

namespace tw::testing {

namespace {

// Folds ASCII letters only; other bytes pass through unchanged, which is enough for header names.
std::string lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// libcurl write callback: appends each chunk to the std::string given as WRITEDATA and reports
// every byte taken, since a smaller return makes curl abort the transfer.
size_t collect(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// Reads one byte at a time so nothing past the newline is consumed; at end of input or a read
// error it returns what it has, possibly empty, which then fails the PORTS parse.
std::string read_line(int fd) {
  std::string line;
  char c = 0;
  while (::read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
  return line;
}

}  // namespace

// Both sides are folded on each comparison; repeated headers are all kept, in received order.
std::vector<std::string> RecordedRequest::header_values(std::string_view name) const {
  std::vector<std::string> values;
  for (const auto& [key, value] : headers) {
    if (lower(key) == lower(name)) values.push_back(value);
  }
  return values;
}

ServiceDouble::ServiceDouble(bool tls) {
  const std::string dir = TW_SERVICE_DOUBLE_DIR;
  ProcessOptions options;
  options.program = "python3";
  options.pipe_stdin = true;  // the double ends when its input does
  options.pipe_stderr = false;
  options.kill_on_drop = true;
  std::vector<std::string>& args = options.arguments;
  args = {dir + "/service_double.py"};
  if (tls) {
    // The folder goes in single quotes for the shell; the paths passed next, and ca_file and
    // other_ca_file, expect the script's files in that folder.
    const std::string make = dir + "/make_test_ca.sh '" + folder_.string() + "'";
    if (std::system(make.c_str()) != 0) throw std::runtime_error("making the test CA failed");
    args.push_back("--cert");
    args.push_back((folder_ / "server.pem").string());
    args.push_back("--key");
    args.push_back((folder_ / "server.key").string());
  }
  auto spawned = Process::spawn(options);
  if (!spawned) throw std::runtime_error("python3 could not be started");
  process_ = std::move(*spawned);
  const int out = process_.take_stdout();
  const std::string line = read_line(out);
  ::close(out);
  // For example, "PORTS 41234 41235" sets the HTTP port to 41234 and the HTTPS port to 41235; a
  // line with fewer than two numbers throws, quoting the line.
  if (std::sscanf(line.c_str(), "PORTS %d %d", &http_port_, &https_port_) != 2) {
    throw std::runtime_error("the service double did not start: " + line);
  }
}

ServiceDouble::~ServiceDouble() {
  if (const int in = process_.take_stdin(); in >= 0) ::close(in);
  // Given 5 s to end by itself; the object kills it when it has not.
  for (int i = 0; i < 100 && !process_.try_wait(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

std::string ServiceDouble::http_base() const {
  return "http://127.0.0.1:" + std::to_string(http_port_);
}

std::string ServiceDouble::https_base() const {
  return "https://127.0.0.1:" + std::to_string(https_port_);
}

std::string ServiceDouble::ca_file() const {
  return (folder_ / "ca.pem").string();
}
std::string ServiceDouble::other_ca_file() const {
  return (folder_ / "other-ca.pem").string();
}

std::string ServiceDouble::control(const std::string& method, const std::string& path,
                                   const std::string& body) const {
  CURL* curl = curl_easy_init();
  if (curl == nullptr) throw std::runtime_error("curl_easy_init failed");
  const std::string url = http_base() + "/_double" + path;
  std::string answer;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // Keeps curl from using signals to enforce the 10 s timeout.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 10L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
  if (method == "POST") {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }
  const CURLcode code = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  // The status stays 0 when no response arrived; the handle is already cleaned up before the
  // throw.
  if (code != CURLE_OK || status != 200) {
    throw std::runtime_error("service double control " + path + " failed");
  }
  return answer;
}

void ServiceDouble::script(const std::string& method, const std::string& path,
                           const std::vector<nlohmann::json>& answers) {
  control("POST", "/script",
          nlohmann::json{{"method", method}, {"path", path}, {"answers", answers}}.dump());
}

void ServiceDouble::set_default(const std::string& method, const std::string& path,
                                const nlohmann::json& answer) {
  control("POST", "/default",
          nlohmann::json{{"method", method}, {"path", path}, {"answer", answer}}.dump());
}

std::vector<RecordedRequest> ServiceDouble::requests() const {
  // Expects an array of objects with method, path, headers as [name, value] pairs, body, time and
  // tls; at() throws when a key is missing.
  const auto list = nlohmann::json::parse(control("GET", "/requests", ""));
  std::vector<RecordedRequest> out;
  for (const auto& item : list) {
    RecordedRequest request;
    request.method = item.at("method").get<std::string>();
    request.path = item.at("path").get<std::string>();
    for (const auto& header : item.at("headers")) {
      request.headers.emplace_back(header.at(0).get<std::string>(),
                                   header.at(1).get<std::string>());
    }
    // Latin-1 text back to the bytes received.
    const auto body = item.at("body").get<std::string>();
    // Bytes 0x80 to 0xFF arrive as UTF-8 pairs led by 0xC2 or 0xC3: for example 0xC3 0xA9 gives
    // (0x03 << 6) | 0x29 = 0xE9.
    for (std::size_t i = 0; i < body.size(); ++i) {
      const auto byte = static_cast<unsigned char>(body[i]);
      if (byte == 0xc2 || byte == 0xc3) {
        request.body.push_back(static_cast<char>(((byte & 0x03) << 6) |
                                                 (static_cast<unsigned char>(body[i + 1]) & 0x3f)));
        ++i;
      } else {
        request.body.push_back(body[i]);
      }
    }
    request.time = item.at("time").get<double>();
    request.tls = item.at("tls").get<bool>();
    out.push_back(std::move(request));
  }
  return out;
}

void ServiceDouble::reset() {
  // The reset carries an empty JSON object as its body.
  control("POST", "/reset", "{}");
}

}  // namespace tw::testing
