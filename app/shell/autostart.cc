/*
 * Reads and sets start at sign-in from two parts: the manager says whether the entry is on, and
 * the store holds its data. It counts as on only when the manager agrees and the data equals the
 * application form for the running executable.
 */
#include "app/shell/autostart.h"

namespace tw::shell {

Result<OpenAtLoginEntry> open_at_login_entry(const StartAtSignIn& parts) {
  auto executable = parts.executable();
  if (!executable) return executable.error();
  auto data = parts.form(*executable);
  if (!data) return data.error();
  return OpenAtLoginEntry{parts.product_name, std::move(*data)};
}

Result<bool> get_open_at_login(const StartAtSignIn& parts) {
  auto enabled = parts.manager->is_enabled();
  if (!enabled) return enabled.error();
  auto entry = open_at_login_entry(parts);
  if (!entry) return entry.error();
  // The entry is built before the enabled answer is used, so a missing executable path fails the
  // read even when the entry is off.
  if (!*enabled) return false;
  auto stored = parts.store->read(entry->name);
  if (!stored) return stored.error();
  return stored->has_value() && **stored == entry->data;
}

Result<bool> set_open_at_login(const StartAtSignIn& parts, bool enabled) {
  if (!enabled) {
    TW_TRY(parts.manager->disable());
    return get_open_at_login(parts);
  }
  TW_TRY(parts.manager->enable());
  auto entry = open_at_login_entry(parts);
  if (!entry) {
    // Once enable has written its own entry, a failure here switches it back off; the disable
    // result is dropped so the first error is the one returned.
    [[maybe_unused]] auto undone = parts.manager->disable();
    return entry.error();
  }
  if (auto written = parts.store->write(entry->name, entry->data); !written) {
    [[maybe_unused]] auto undone = parts.manager->disable();
    return written.error();
  }
  return get_open_at_login(parts);
}

}  // namespace tw::shell
