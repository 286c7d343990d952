#pragma once
// The two primitives of minisign: OpenSSL natively, libgcrypt in the Windows build.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tw::shell {

// `signature` is 64 bytes.
bool ed25519_verify(const std::array<std::uint8_t, 32>& key, const std::uint8_t* signature,
                    std::string_view message);
Result<std::string> blake2b512(std::string_view data);

}  // namespace tw::shell
