#pragma once
// The hosted service's double (service_double.py) run for one test: start, script, inspect.
// Failures of the double itself throw, which fails the test that uses it.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/platform/process.h"
#include "tests/support/temp_dir.h"

namespace tw::testing {

struct RecordedRequest {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;  // as received, in order
  std::string body;
  double time = 0;  // monotonic seconds of the double's clock
  bool tls = false;

  // The values of every header of that name (case-insensitive), in order.
  std::vector<std::string> header_values(std::string_view name) const;
};

class ServiceDouble {
 public:
  // With `tls`, a test CA and a certificate for 127.0.0.1 are made in a temporary folder and
  // an HTTPS port is served too.
  explicit ServiceDouble(bool tls = false);
  ~ServiceDouble();
  ServiceDouble(const ServiceDouble&) = delete;
  ServiceDouble& operator=(const ServiceDouble&) = delete;

  std::string http_base() const;      // "http://127.0.0.1:<port>"
  std::string https_base() const;     // "https://127.0.0.1:<port>"
  std::string ca_file() const;        // the CA that signed the HTTPS certificate
  std::string other_ca_file() const;  // a CA that did not

  // Answers used once each, in order, for requests to `method` `path`; see service_double.py.
  void script(const std::string& method, const std::string& path,
              const std::vector<nlohmann::json>& answers);
  void set_default(const std::string& method, const std::string& path,
                   const nlohmann::json& answer);
  std::vector<RecordedRequest> requests() const;
  void reset();

 private:
  std::string control(const std::string& method, const std::string& path,
                      const std::string& body) const;

  TempDir temp_{"tw-service-double"};  // goes last, after the server
  std::filesystem::path folder_ = temp_.path();
  Process process_;
  int http_port_ = 0;
  int https_port_ = 0;
};

}  // namespace tw::testing
