#include "app/platform/ssh_key_file.h"

#include <libssh/libssh.h>

#include "app/platform/atomic_file.h"
#include "app/platform/data_protection.h"
#include "base/utf8.h"

namespace tw {

namespace {

constexpr std::string_view kBegin = "-----BEGIN OPENSSH PRIVATE KEY-----";
constexpr std::string_view kEnd = "-----END OPENSSH PRIVATE KEY-----";
constexpr std::size_t kLineWidth = 70;

struct SshStringFree {
  void operator()(char* p) const { ssh_string_free_char(p); }
};
using SshText = std::unique_ptr<char, SshStringFree>;

constexpr KeyFileTexts kHostKeyTexts{
    "The SSH server key file does not hold a valid OpenSSH private key.",
    "The SSH server key could not be generated.",
    "The SSH server key could not be encoded.",
    "The SSH server public key could not be encoded.",
    "SSH server key path has no parent directory",
};

Result<SshKey> parse_private_key(const std::string& text, const KeyFileTexts& texts) {
  // libssh reads only up to a NUL; whatever follows one would go unchecked.
  if (text.find('\0') != std::string::npos) return make_error(std::string(texts.invalid_key));
  ssh_key key = nullptr;
  if (ssh_pki_import_privkey_base64(text.c_str(), nullptr, nullptr, nullptr, &key) != SSH_OK ||
      key == nullptr) {
    return make_error(std::string(texts.invalid_key));
  }
  return SshKey(key);
}

Result<SshKey> create_key_file(const std::filesystem::path& path, const KeyFileTexts& texts) {
  ssh_key raw = nullptr;
  if (ssh_pki_generate(SSH_KEYTYPE_ED25519, 0, &raw) != SSH_OK || raw == nullptr) {
    return make_error(std::string(texts.not_generated));
  }
  SshKey key(raw);
  char* exported = nullptr;
  if (ssh_pki_export_privkey_base64(key.get(), nullptr, nullptr, nullptr, &exported) != SSH_OK ||
      exported == nullptr) {
    return make_error(std::string(texts.not_encoded));
  }
  SshText owned(exported);
  const std::string text = rewrap_openssh_private_key(owned.get());
  TW_ASSIGN_OR_RETURN(auto protected_bytes, protect_for_user(text));
  // Replaced atomically: a key file cut short by a crash would stop every later start.
  auto written = write_file_atomically(path, protected_bytes, /*replace=*/true, texts.no_parent);
  if (!written) {
    if (written.error().os_code == 0) return std::move(written).error();
    return std::move(written).error().with_context("Could not write " + path.string());
  }
  return key;
}

}  // namespace

void SshKeyDeleter::operator()(ssh_key_struct* key) const {
  ssh_key_free(key);
}

std::string rewrap_openssh_private_key(std::string_view text) {
  std::string body;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (line.starts_with("-----")) continue;  // the armour lines
    for (const char c : line) {
      if (c != '\r' && c != ' ' && c != '\t') body.push_back(c);
    }
  }
  std::string out(kBegin);
  out.push_back('\n');
  for (std::size_t i = 0; i < body.size(); i += kLineWidth) {
    out.append(body, i, kLineWidth);
    out.push_back('\n');
  }
  out.append(kEnd);
  out.push_back('\n');
  return out;
}

Result<SshKey> load_or_create_key_file(const std::filesystem::path& path,
                                       const KeyFileTexts& texts) {
  auto bytes = read_regular_file(path, kDataFileMaxBytes);
  if (bytes) {
    auto plain = unprotect_for_user(*bytes);
    std::string text = plain ? std::move(*plain) : std::move(*bytes);
    if (is_valid_utf8(text)) return parse_private_key(text, texts);
  } else if (bytes.error().is(ErrorKind::kInvalidArgument)) {
    // Not a file a key could be in: replacing it would lose whatever it stands for.
    return std::move(bytes).error().with_context("Could not read " + path.string());
  }
  return create_key_file(path, texts);
}

Result<std::string> openssh_public_key_text(const SshKey& key, std::string_view failure) {
  char* b64 = nullptr;
  if (ssh_pki_export_pubkey_base64(key.get(), &b64) != SSH_OK || b64 == nullptr) {
    return make_error(std::string(failure));
  }
  SshText owned(b64);
  const char* type = ssh_key_type_to_char(ssh_key_type(key.get()));
  return std::string(type ? type : "ssh-ed25519") + " " + owned.get();
}

Result<SshKey> load_or_create_host_key(const Result<std::filesystem::path>& data_directory) {
  if (!data_directory) return data_directory.error();
  return load_or_create_key_file(*data_directory / kHostKeyFileName, kHostKeyTexts);
}

Result<std::string> public_key_openssh(const SshKey& key) {
  return openssh_public_key_text(key, kHostKeyTexts.public_not_encoded);
}

Result<std::string> host_public_key_openssh(const Result<std::filesystem::path>& data_directory) {
  TW_ASSIGN_OR_RETURN(auto key, load_or_create_host_key(data_directory));
  return public_key_openssh(key);
}

}  // namespace tw
