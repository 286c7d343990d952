#pragma once
// The tunnel client's Ed25519 key: the file "ssh-client-ed25519" in the application data
// directory, read afresh by every call and created on first use.

#include <string>
#include <string_view>

#include "app/connector/application.h"
#include "app/host/host_key.h"
#include "base/result.h"

namespace tw::connector {

inline constexpr std::string_view kClientKeyFileName = "ssh-client-ed25519";

// Errors carry no prefix; callers add their own context.
Result<host::SshKey> load_or_create_client_key(const ConnectorApplication& app);

// "ssh-ed25519 <base64>".
Result<std::string> client_public_key_openssh(const host::SshKey& key);

// An independent copy for one tunnel.
Result<host::SshKey> copy_client_key(const host::SshKey& key);

}  // namespace tw::connector
