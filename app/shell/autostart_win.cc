// Start at sign-in as the HKCU Run value, with the StartupApproved mark of the system's
// start-up settings.

#include <windows.h>

#include <string>

#include "app/shell/autostart.h"
#include "base/os_error.h"
#include "base/wide_text.h"

namespace tw::shell {

namespace {

// The plug-in's spelling and the application's spelling name the same key.
constexpr const wchar_t* kPluginRunKey = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";
// Used by RunKeyStore; the manager opens the same key under kPluginRunKey.
constexpr const wchar_t* kApplicationRunKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr const wchar_t* kApprovalKey =
    L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run";

// Passes the registry status through unchanged as an int, so callers can compare os_code against
// codes such as ERROR_FILE_NOT_FOUND.
Error system_error(LSTATUS code) {
  return os_error(static_cast<int>(code));
}

// Owns one registry handle and closes it on destruction; copying is deleted so no two Keys close
// the same handle, and out() gives the open or create call its slot to fill.
class Key {
 public:
  Key() = default;
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  ~Key() {
    if (key_ != nullptr) RegCloseKey(key_);
  }
  HKEY* out() { return &key_; }
  HKEY get() const { return key_; }

 private:
  HKEY key_ = nullptr;
};

// Queries twice: first for the type and byte size, then into a buffer one wide character larger,
// so data stored without a terminator still ends in one. Example: "ab" stored with its null is 6
// bytes; the buffer holds 4 characters, the read returns 6, resize keeps 3 and the trailing null
// is popped, leaving "ab".
Result<std::wstring> read_string(HKEY key, const std::wstring& name) {
  DWORD type = 0;
  DWORD size = 0;
  LSTATUS rc = RegQueryValueExW(key, name.c_str(), nullptr, &type, nullptr, &size);
  if (rc != ERROR_SUCCESS) return system_error(rc);
  // Values of other types are answered with an error instead of being read as text.
  if (type != REG_SZ && type != REG_EXPAND_SZ) return system_error(ERROR_INVALID_DATA);
  std::wstring value(size / sizeof(wchar_t) + 1, L'\0');
  DWORD bytes = static_cast<DWORD>(value.size() * sizeof(wchar_t));
  rc = RegQueryValueExW(key, name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(value.data()),
                        &bytes);
  if (rc != ERROR_SUCCESS) return system_error(rc);
  // bytes now holds the count actually read, which may be smaller than the buffer.
  value.resize(bytes / sizeof(wchar_t));
  while (!value.empty() && value.back() == L'\0') value.pop_back();
  return value;
}

LSTATUS write_string(HKEY key, const std::wstring& name, const std::wstring& data) {
  return RegSetValueExW(key, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()),
                        static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t)));
}

// Eight bytes or more whose last eight are not all zero.
bool approval_switched_off(const std::wstring& name) {
  Key key;
  // A missing key, a missing value, a failed read or a value shorter than eight bytes all count as
  // not switched off.
  if (RegOpenKeyExW(HKEY_CURRENT_USER, kApprovalKey, 0, KEY_READ, key.out()) != ERROR_SUCCESS) {
    return false;
  }
  BYTE data[256];
  DWORD size = sizeof data;
  DWORD type = 0;
  if (RegQueryValueExW(key.get(), name.c_str(), nullptr, &type, data, &size) != ERROR_SUCCESS ||
      size < 8) {
    return false;
  }
  // Example: a 12-byte value checks bytes 4 to 11; the mark enable() writes has only its first
  // byte set, so it reads as on.
  for (DWORD i = size - 8; i < size; ++i) {
    if (data[i] != 0) return true;
  }
  return false;
}

// Start at sign-in as a Run value named after the product: on means the value exists and its
// StartupApproved mark is not switched off.
class RunKeyManager final : public StartAtSignInManager {
 public:
  RunKeyManager(std::string name, std::string executable, std::vector<std::string> arguments)
      : name_(to_wide(name)),
        executable_(std::move(executable)),
        arguments_(std::move(arguments)) {}

  Result<bool> is_enabled() override {
    Key key;
    if (const LSTATUS rc = RegOpenKeyExW(HKEY_CURRENT_USER, kPluginRunKey, 0, KEY_READ, key.out());
        rc != ERROR_SUCCESS) {
      return system_error(rc);
    }
    // Any read failure, a missing value or one of a non-string type, counts as absent.
    const bool present = read_string(key.get(), name_).ok();
    return present && !approval_switched_off(name_);
  }

  Status enable() override {
    Key key;
    if (const LSTATUS rc =
            RegOpenKeyExW(HKEY_CURRENT_USER, kPluginRunKey, 0, KEY_SET_VALUE, key.out());
        rc != ERROR_SUCCESS) {
      return system_error(rc);
    }
    // Joins the executable and each argument with single spaces and no quoting: C:\app.exe with
    // {"--open-at-login"} gives C:\app.exe --open-at-login.
    std::string command = executable_;
    for (const auto& argument : arguments_) command += " " + argument;
    if (const LSTATUS rc = write_string(key.get(), name_, to_wide(command)); rc != ERROR_SUCCESS) {
      return system_error(rc);
    }
    // If the approval key can't be opened, the Run value stays written and enable still succeeds,
    // with no mark.
    Key approval;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, kApprovalKey, 0, KEY_SET_VALUE, approval.out()) !=
        ERROR_SUCCESS) {
      return {};
    }
    // Twelve bytes, the first set and the rest zero; its last eight bytes are zero, so
    // approval_switched_off reads it as on, and any earlier off mark is overwritten.
    const BYTE approved[12] = {0x02};
    if (const LSTATUS rc =
            RegSetValueExW(approval.get(), name_.c_str(), 0, REG_BINARY, approved, sizeof approved);
        rc != ERROR_SUCCESS) {
      return system_error(rc);
    }
    return {};
  }

  // Removes only the Run value and leaves the StartupApproved mark in place; when the value is
  // absent, the deletion's error is returned.
  Status disable() override {
    Key key;
    if (const LSTATUS rc =
            RegOpenKeyExW(HKEY_CURRENT_USER, kPluginRunKey, 0, KEY_SET_VALUE, key.out());
        rc != ERROR_SUCCESS) {
      return system_error(rc);
    }
    if (const LSTATUS rc = RegDeleteValueW(key.get(), name_.c_str()); rc != ERROR_SUCCESS) {
      return system_error(rc);
    }
    return {};
  }

 private:
  std::wstring name_;
  std::string executable_;
  std::vector<std::string> arguments_;
};

// Reads and writes any named Run value as UTF-8 text.
class RunKeyStore final : public StartEntryStore {
 public:
  Result<std::optional<std::string>> read(const std::string& name) override {
    Key key;
    if (const LSTATUS rc =
            RegOpenKeyExW(HKEY_CURRENT_USER, kApplicationRunKey, 0, KEY_READ, key.out());
        rc != ERROR_SUCCESS) {
      // A missing Run key means no entry, not a failure.
      if (rc == ERROR_FILE_NOT_FOUND) return std::optional<std::string>();
      return system_error(rc);
    }
    auto value = read_string(key.get(), to_wide(name));
    if (!value) {
      // A missing value is likewise no entry; every other failure, a wrong type included, is
      // passed on.
      if (value.error().os_code == ERROR_FILE_NOT_FOUND) return std::optional<std::string>();
      return std::move(value).error();
    }
    return std::optional<std::string>(to_utf8_lossy(*value));
  }

  Status write(const std::string& name, const std::string& data) override {
    Key key;
    // Creates the Run key when it is absent, so writing works in a fresh profile.
    if (const LSTATUS rc = RegCreateKeyExW(HKEY_CURRENT_USER, kApplicationRunKey, 0, nullptr, 0,
                                           KEY_ALL_ACCESS, nullptr, key.out(), nullptr);
        rc != ERROR_SUCCESS) {
      return system_error(rc);
    }
    if (const LSTATUS rc = write_string(key.get(), to_wide(name), to_wide(data));
        rc != ERROR_SUCCESS) {
      return system_error(rc);
    }
    return {};
  }
};

}  // namespace

std::unique_ptr<StartAtSignInManager> platform_start_at_sign_in_manager(
    std::string name, std::string executable, std::vector<std::string> arguments) {
  return std::make_unique<RunKeyManager>(std::move(name), std::move(executable),
                                         std::move(arguments));
}

// One store, created on first use and shared by every caller.
StartEntryStore& platform_start_entry_store() {
  static RunKeyStore store;
  return store;
}

// GetModuleFileNameW returns the full buffer size when the path was cut short, so the buffer
// doubles (260, 520, ...) until the count is strictly smaller; zero is a failure.
Result<std::string> running_executable_path() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return last_os_error();
    if (n < buffer.size()) {
      buffer.resize(n);
      return to_utf8_lossy(buffer);
    }
    buffer.resize(buffer.size() * 2);
  }
}

// Quotes the path so spaces survive: C:\Program Files\t.exe becomes "C:\Program Files\t.exe"
// --open-at-login. It always returns a value.
Result<std::string> application_form(const std::string& executable) {
  return "\"" + executable + "\" --open-at-login";
}

}  // namespace tw::shell
