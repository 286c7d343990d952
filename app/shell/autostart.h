#pragma once
// Start at sign-in: the entry that starts the executable with "--open-at-login" when the user
// signs in. The start-at-sign-in manager (is-enabled, enable, disable) writes the entry in its
// own form; the application then rewrites it in its own form and counts it as on only when the
// stored data is exactly that form for the running executable.
// Windows: the HKCU Run value and its StartupApproved mark. Linux: the XDG autostart entry
// $XDG_CONFIG_HOME/autostart/<name>.desktop, whose Exec line is the data, and its
// Hidden / X-GNOME-Autostart-enabled keys as the "switched off" mark.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace tw::shell {

class StartAtSignInManager {
 public:
  virtual ~StartAtSignInManager() = default;
  virtual Result<bool> is_enabled() = 0;
  virtual Status enable() = 0;
  virtual Status disable() = 0;
};

// The application's own reads and writes of the entry's data.
class StartEntryStore {
 public:
  virtual ~StartEntryStore() = default;
  // Nothing when the key (folder) or the value does not exist.
  virtual Result<std::optional<std::string>> read(const std::string& name) = 0;
  // Creates or opens the key, then writes the value in place of any other.
  virtual Status write(const std::string& name, const std::string& data) = 0;
};

struct OpenAtLoginEntry {
  std::string name;
  std::string data;
  bool operator==(const OpenAtLoginEntry&) const = default;
};

// The platform's parts.
std::unique_ptr<StartAtSignInManager> platform_start_at_sign_in_manager(
    std::string name, std::string executable, std::vector<std::string> arguments);
StartEntryStore& platform_start_entry_store();
Result<std::string> running_executable_path();
// The application form of the data for an executable: Windows "\"<path>\" --open-at-login";
// Linux the Exec value of the same, quoted and escaped by the desktop-entry rules. A path with
// a control character is refused.
Result<std::string> application_form(const std::string& executable);

// What the two commands work on; the product's parts by default.
struct StartAtSignIn {
  StartAtSignInManager* manager = nullptr;
  StartEntryStore* store = nullptr;
  std::string product_name;
  std::function<Result<std::string>()> executable = running_executable_path;
  std::function<Result<std::string>(const std::string&)> form = application_form;
};

Result<OpenAtLoginEntry> open_at_login_entry(const StartAtSignIn& parts);
// Bodies of "get_open_at_login" and "set_open_at_login".
Result<bool> get_open_at_login(const StartAtSignIn& parts);
Result<bool> set_open_at_login(const StartAtSignIn& parts, bool enabled);

}  // namespace tw::shell
