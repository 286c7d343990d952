/*
 * Adapts the runtime application to the connector's interface. The identifier and the
 * data-directory result are captured once, when the object is built, and are returned unchanged on
 * every call. Opening an address is handed to the runtime opener.
 */
#pragma once
// The application handle as the connector sees it: identifier, data directory, browser.

#include <filesystem>
#include <memory>
#include <string>

#include "app/connector/application.h"
#include "app/runtime/webview_shell.h"

namespace tw::shell {

class ShellConnectorApplication final : public connector::ConnectorApplication {
 public:
  ShellConnectorApplication(std::string identifier, Result<std::filesystem::path> data_directory)
      : identifier_(std::move(identifier)), data_directory_(std::move(data_directory)) {}
  std::string identifier() const override { return identifier_; }
  Result<std::filesystem::path> data_directory() const override { return data_directory_; }
  Status open_url(const std::string& url) const override;

 private:
  std::string identifier_;
  // This is kept as a Result, so a failure to find the data directory reaches the connector on
  // each call rather than when the object is built.
  Result<std::filesystem::path> data_directory_;
};

std::shared_ptr<const connector::ConnectorApplication> connector_application(
    const runtime::App& app);

}  // namespace tw::shell
