/*
 * Lookups share the mutex and a replacement holds it alone, so a reader sees either the whole old
 * set or the whole new one.
 */
#include "app/platform/authorized_keys.h"

#include <mutex>
#include <utility>

namespace tw {

bool AuthorizedKeySet::contains(std::string_view key_text) const {
  std::shared_lock lock(mutex_);
  return keys_.find(key_text) != keys_.end();
}

void AuthorizedKeySet::replace(AuthorizedKeyTexts keys) {
  // Takes the previous set so that it is destroyed after the lock is released.
  AuthorizedKeyTexts old;
  {
    std::unique_lock lock(mutex_);
    old = std::exchange(keys_, std::move(keys));
  }
}

void replace_authorized_keys(AuthorizedKeySet& set, AuthorizedKeyTexts keys) {
  set.replace(std::move(keys));
}

}  // namespace tw
