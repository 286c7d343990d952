#pragma once
// The desktop SSH server's login decision and the refusal accounting around it.

#include <chrono>
#include <string_view>

#include "app/platform/authorized_keys.h"

namespace tw::host {

inline constexpr std::string_view kFixedUserName = "tesselwick";
inline constexpr int kMaxAuthRefusals = 10;
inline constexpr std::chrono::seconds kAuthRefusalDelay{1};
inline constexpr std::string_view kTooManyAuthAttemptsText = "Too many authentication attempts";

// `offered_key_text` is the standard base64 of the offered key in SSH wire format.
bool check_login_key(std::string_view user, std::string_view offered_key_text,
                     const AuthorizedKeySet& keys);

enum class AuthRequest {
  kPublicKeyQuery,   // no signature
  kPublicKeySigned,  // signature verified by the library
  kPublicKeyBadSignature,
  kCertificateSigned,  // a verified signature made with an OpenSSH certificate
  kOtherMethod,        // none, password, keyboard-interactive, hostbased, unknown
};

enum class AuthAnswer {
  kKeyAcceptable,  // the public-key-acceptable reply
  kAccept,
  kRefuse,      // after kAuthRefusalDelay
  kDisconnect,  // with kTooManyAuthAttemptsText
};

// One connection's authentication requests, in arrival order.
class LoginGate {
 public:
  explicit LoginGate(const AuthorizedKeySet& keys) : keys_(keys) {}
  AuthAnswer answer(AuthRequest request, std::string_view user, std::string_view key_text);
  int refusals() const { return refusals_; }

 private:
  const AuthorizedKeySet& keys_;
  int refusals_ = 0;
};

}  // namespace tw::host
