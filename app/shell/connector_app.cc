#include "app/shell/connector_app.h"

#include "app/runtime/opener.h"

namespace tw::shell {

Status ShellConnectorApplication::open_url(const std::string& url) const {
  return runtime::open_with_default_handler(url);
}

std::shared_ptr<const connector::ConnectorApplication> connector_application(
    const runtime::App& app) {
  return std::make_shared<ShellConnectorApplication>(app.context().config.identifier,
                                                     app.app_data_dir());
}

}  // namespace tw::shell
