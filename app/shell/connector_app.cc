#include "app/shell/connector_app.h"

#include "app/runtime/opener.h"

namespace tw::shell {

// The sign-in waits for the page to be open before it polls, so it hears of a failed handler.
Status ShellConnectorApplication::open_url(const std::string& url) const {
  return runtime::open_and_confirm(url);
}

std::shared_ptr<const connector::ConnectorApplication> connector_application(
    const runtime::App& app) {
  return std::make_shared<ShellConnectorApplication>(app.context().config.identifier,
                                                     app.app_data_dir());
}

}  // namespace tw::shell
