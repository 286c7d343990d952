/*
 * Decides each authentication request of one connection and counts the refusals; once
 * kMaxAuthRefusals refusals have been counted, every later request is answered with a disconnect.
 */
#include "app/host/ssh_login.h"

namespace tw::host {

bool check_login_key(std::string_view user, std::string_view offered_key_text,
                     const AuthorizedKeySet& keys) {
  if (user != kFixedUserName) return false;
  return keys.contains(offered_key_text);
}

AuthAnswer LoginGate::answer(AuthRequest request, std::string_view user,
                             std::string_view key_text) {
  // After ten refusals, even a request that would succeed gets a disconnect.
  if (refusals_ >= kMaxAuthRefusals) return AuthAnswer::kDisconnect;
  // A query without a signature is answered acceptable whatever the key is. Only a signed request
  // is checked, and every failure counts as a refusal.
  if (request == AuthRequest::kPublicKeyQuery) return AuthAnswer::kKeyAcceptable;
  if (request == AuthRequest::kPublicKeySigned && check_login_key(user, key_text, keys_)) {
    return AuthAnswer::kAccept;
  }
  ++refusals_;
  return AuthAnswer::kRefuse;
}

}  // namespace tw::host
