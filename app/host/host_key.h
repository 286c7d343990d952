#pragma once
// The desktop SSH server's Ed25519 host key, kept in the application data directory.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "protocol/result.h"

struct ssh_key_struct;

namespace tw::host {

struct SshKeyDeleter {
  void operator()(ssh_key_struct* key) const;
};
using SshKey = std::unique_ptr<ssh_key_struct, SshKeyDeleter>;

inline constexpr std::string_view kHostKeyFileName = "ssh-server-ed25519";

// Reads the key file (protected for the user, or the earlier plain form), or makes a new key
// when the file cannot be read as text. A text that is no OpenSSH private key is an error.
Result<SshKey> load_or_create_host_key(const Result<std::filesystem::path>& data_directory);

// "ssh-ed25519 <base64>", reading (or creating) the key file afresh.
Result<std::string> host_public_key_openssh(const Result<std::filesystem::path>& data_directory);

// The same for a loaded key.
Result<std::string> public_key_openssh(const SshKey& key);

// OpenSSH private-key text with the base64 body wrapped at 70 characters and LF line ends.
std::string rewrap_openssh_private_key(std::string_view text);

}  // namespace tw::host
