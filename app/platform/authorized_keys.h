#pragma once
// The keys that may log in to the desktop SSH server: each the base64 field of an OpenSSH
// public-key line, compared byte for byte.

#include <memory>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>

namespace tw {

using AuthorizedKeyTexts = std::set<std::string, std::less<>>;

class AuthorizedKeySet {
 public:
  // Many readers at once; a replacement in progress makes them wait for the whole new set.
  bool contains(std::string_view key_text) const;
  void replace(AuthorizedKeyTexts keys);

 private:
  mutable std::shared_mutex mutex_;
  AuthorizedKeyTexts keys_;
};

// Puts `keys` in place of the whole set; no merging, no normalisation.
void replace_authorized_keys(AuthorizedKeySet& set, AuthorizedKeyTexts keys);

}  // namespace tw
