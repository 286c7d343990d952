/*
 * Initialises OpenSSL's TLS library with default options before any connection.
 */
#include <openssl/ssl.h>

#include "app/shell/app.h"

namespace tw::shell {

void install_default_tls_provider() {
  OPENSSL_init_ssl(0, nullptr);
}

}  // namespace tw::shell
