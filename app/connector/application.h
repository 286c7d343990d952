#pragma once
// What the connector needs from the application shell: the configured identifier, the
// application data directory and the browser opener.

#include <filesystem>
#include <string>

#include "base/result.h"

namespace tw::connector {

class ConnectorApplication {
 public:
  virtual ~ConnectorApplication() = default;
  virtual std::string identifier() const = 0;
  // The shell's error text when the folder is unavailable.
  virtual Result<std::filesystem::path> data_directory() const = 0;
  // Hands a checked address to the user's default browser (argument vector, never a shell).
  virtual Status open_url(const std::string& url) const = 0;
};

}  // namespace tw::connector
