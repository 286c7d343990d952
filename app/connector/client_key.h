#pragma once
// The tunnel client's Ed25519 key: the file "ssh-client-ed25519" in the application data
// directory, read afresh by every call and created on first use.

#include <string>
#include <string_view>

#include "app/connector/application.h"
#include "app/platform/ssh_key_file.h"
#include "base/result.h"

namespace tw::connector {

inline constexpr std::string_view kClientKeyFileName = "ssh-client-ed25519";

// Errors carry no prefix; callers add their own context.
Result<SshKey> load_or_create_client_key(const ConnectorApplication& app);

// "ssh-ed25519 <base64>".
Result<std::string> client_public_key_openssh(const SshKey& key);

// An independent copy for one tunnel.
Result<SshKey> copy_client_key(const SshKey& key);

}  // namespace tw::connector
