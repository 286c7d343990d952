#pragma once
// Secrets at rest, protected for the current user.
//
// Windows: CryptProtectData / CryptUnprotectData in user scope, no prompt.
// Linux: AES-256-GCM under a per-user key kept in the Secret Service. Where no Secret Service
// answers within a few seconds (no session bus, no service, a locked keyring), protection falls
// back to the plain form: the bytes come back unchanged, and the caller stores them in a file
// only the user can read. Readers therefore try `unprotect_for_user` first and take the bytes as
// they are when it fails, which also reads files written before protection existed.

#include <string>
#include <string_view>

#include "base/result.h"

namespace tw {

Result<std::string> protect_for_user(std::string_view plain);

// Fails when the bytes are not protected data of this user (for example a plain file).
Result<std::string> unprotect_for_user(std::string_view protected_bytes);

// Tests only: drop the key this process has loaded, as a new process would start.
void forget_loaded_protection_key();

}  // namespace tw
