#include "app/shell/app.h"

namespace tw::shell {

// WinHTTP carries TLS on Windows, with the system's own provider: there is nothing to install.
void install_default_tls_provider() {}

}  // namespace tw::shell
