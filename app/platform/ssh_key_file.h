#pragma once
// Ed25519 key files: the desktop SSH server's host key in the application data directory, and
// the tunnel client key in the same file form.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

struct ssh_key_struct;

namespace tw {

struct SshKeyDeleter {
  void operator()(ssh_key_struct* key) const;
};
using SshKey = std::unique_ptr<ssh_key_struct, SshKeyDeleter>;

inline constexpr std::string_view kHostKeyFileName = "ssh-server-ed25519";

// What a key file's failures say; the host key and the tunnel client key share the file form.
struct KeyFileTexts {
  std::string_view invalid_key;
  std::string_view not_generated;
  std::string_view not_encoded;
  std::string_view public_not_encoded;
  std::string_view no_parent;
};

// An Ed25519 key file: OpenSSH private-key text (body wrapped at 70, LF line ends, no comment)
// protected for the user. Read it (protected, or the earlier plain form); when it cannot be read
// as text, make a new key and replace the file atomically. A text that is no OpenSSH private key
// is `invalid_key`, and the file stays as it is.
Result<SshKey> load_or_create_key_file(const std::filesystem::path& path,
                                       const KeyFileTexts& texts);

// "<type> <base64>" (keys made here carry no comment).
Result<std::string> openssh_public_key_text(const SshKey& key, std::string_view failure);

// Reads the key file (protected for the user, or the earlier plain form), or makes a new key
// when the file cannot be read as text. A text that is no OpenSSH private key is an error.
Result<SshKey> load_or_create_host_key(const Result<std::filesystem::path>& data_directory);

// "ssh-ed25519 <base64>", reading (or creating) the key file afresh.
Result<std::string> host_public_key_openssh(const Result<std::filesystem::path>& data_directory);

// The same for a loaded key.
Result<std::string> public_key_openssh(const SshKey& key);

// OpenSSH private-key text with the base64 body wrapped at 70 characters and LF line ends.
std::string rewrap_openssh_private_key(std::string_view text);

}  // namespace tw
