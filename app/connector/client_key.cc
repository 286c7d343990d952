#include "app/connector/client_key.h"

#include <libssh/libssh.h>

namespace tw::connector {

namespace {

constexpr KeyFileTexts kClientKeyTexts{
    "The SSH client key file does not hold a valid OpenSSH private key.",
    "The SSH client key could not be generated.",
    "The SSH client key could not be encoded.",
    "The SSH client public key could not be encoded.",
    "SSH client key path has no parent directory",
};

}  // namespace

Result<SshKey> load_or_create_client_key(const ConnectorApplication& app) {
  TW_ASSIGN_OR_RETURN(auto folder, app.data_directory());
  return load_or_create_key_file(folder / kClientKeyFileName, kClientKeyTexts);
}

Result<std::string> client_public_key_openssh(const SshKey& key) {
  return openssh_public_key_text(key, kClientKeyTexts.public_not_encoded);
}

Result<SshKey> copy_client_key(const SshKey& key) {
  ssh_key copy = nullptr;
  // Through the key's own text, so the copy shares nothing with the original.
  char* text = nullptr;
  if (ssh_pki_export_privkey_base64(key.get(), nullptr, nullptr, nullptr, &text) != SSH_OK ||
      text == nullptr) {
    return make_error(std::string(kClientKeyTexts.not_encoded));
  }
  const int rc = ssh_pki_import_privkey_base64(text, nullptr, nullptr, nullptr, &copy);
  ssh_string_free_char(text);
  if (rc != SSH_OK || copy == nullptr) return make_error(std::string(kClientKeyTexts.invalid_key));
  return SshKey(copy);
}

}  // namespace tw::connector
