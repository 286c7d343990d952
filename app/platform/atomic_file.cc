/*
 * Deletes a crashed atomic write's temporaries from one folder, keeping every entry that is not a
 * regular, non-link file named as those temporaries.
 */
#include "app/platform/atomic_file.h"

#include <system_error>

#include "app/platform/uuid.h"

namespace tw {

void remove_leftover_temporaries(const std::filesystem::path& folder) {
  std::error_code failed;
  for (std::filesystem::directory_iterator it(folder, failed), end; !failed && it != end;
       it.increment(failed)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with("tmp-")) continue;
    const std::string_view rest = std::string_view(name).substr(4);
    auto uuid = parse_uuid(rest);
    // The parse-and-format round trip accepts only the exact formatted text, so uppercase or
    // unhyphenated forms stay.
    if (!uuid || format_uuid(*uuid) != rest) continue;
    std::error_code ignored;
    if (!it->is_regular_file(ignored) || it->is_symlink(ignored)) continue;
    std::filesystem::remove(it->path(), ignored);
  }
}

}  // namespace tw
