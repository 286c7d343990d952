// Start at sign-in as an XDG autostart entry. The entry file stands for the Run value: its
// Exec line is the value's data, and Hidden=true or X-GNOME-Autostart-enabled=false (what
// desktop start-up settings write) stand for the StartupApproved mark.

#include <limits.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "app/platform/atomic_file.h"
#include "app/shell/autostart.h"
#include "base/os_error.h"

namespace tw::shell {

namespace {

constexpr std::string_view kNoParent = "The start-at-sign-in entry path has no parent directory.";

// HOME counts only when it is absolute; otherwise the password entry of the real user ID is asked,
// and an empty path means neither gave an absolute directory.
std::filesystem::path home_directory() {
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') return home;
  // A password entry whose strings need more than this buffer makes getpwuid_r fail, and the
  // function falls through to the empty path.
  char buffer[16384];
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] == '/') {
    return found->pw_dir;
  }
  return {};
}

// A relative XDG_CONFIG_HOME is skipped; the fallback with HOME=/home/u is
// /home/u/.config/autostart.
Result<std::filesystem::path> autostart_folder() {
  if (const char* config = std::getenv("XDG_CONFIG_HOME"); config != nullptr && config[0] == '/') {
    return std::filesystem::path(config) / "autostart";
  }
  const auto home = home_directory();
  if (home.empty()) {
    return make_error("The autostart folder is unavailable: no home directory is known.");
  }
  return home / ".config" / "autostart";
}

// The name plus ".desktop", so "app" gives <folder>/app.desktop.
Result<std::filesystem::path> entry_path(const std::string& name) {
  auto folder = autostart_folder();
  if (!folder) return folder.error();
  return *folder / (name + ".desktop");
}

// Rejects bytes below 0x20 and 0x7F; bytes 0x80 and above pass, so UTF-8 paths are kept.
Status refuse_control_characters(std::string_view text) {
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) {
      return make_error(
          "The executable path cannot go into the start-at-sign-in entry: it contains a control "
          "character.");
    }
  }
  return {};
}

// The string-value escape of desktop entries, and "%%" for a literal percent in Exec.
std::string escape_exec_value(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '%') {
      out += "%%";
    } else {
      out += c;
    }
  }
  return out;
}

// Only the main group with Type, Name and Exec is written, so rewriting an entry drops every other
// key, the switched-off marks included.
std::string entry_file(const std::string& name, const std::string& exec) {
  return "[Desktop Entry]\nType=Application\nName=" + name + "\nExec=" + exec + "\n";
}

struct ParsedEntry {
  std::optional<std::string> exec;
  bool switched_off = false;
};

// Splits on LF, drops a trailing CR and skips blanks, comments and groups other than [Desktop
// Entry]; keys lose trailing spaces and values leading ones. The first Exec wins, and either mark
// anywhere in the group sets switched_off.
ParsedEntry parse_entry(std::string_view text) {
  ParsedEntry parsed;
  bool in_main_group = false;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // The last line needs no trailing line feed.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '[') {
      in_main_group = line == "[Desktop Entry]";
      continue;
    }
    if (!in_main_group) continue;
    const auto equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    std::string_view key = line.substr(0, equals);
    std::string_view value = line.substr(equals + 1);
    while (!key.empty() && key.back() == ' ') key.remove_suffix(1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    if (key == "Exec" && !parsed.exec) parsed.exec = std::string(value);
    if ((key == "Hidden" && value == "true") ||
        (key == "X-GNOME-Autostart-enabled" && value == "false")) {
      parsed.switched_off = true;
    }
  }
  return parsed;
}

// Nothing when the file (or its folder) does not exist.
Result<std::optional<ParsedEntry>> read_entry(const std::string& name) {
  auto path = entry_path(name);
  if (!path) return path.error();
  auto bytes = read_whole_file(*path);
  if (!bytes) {
    // Only a not-found error reads as no entry; any other read failure is returned as it is.
    if (bytes.error().kind == ErrorKind::kNotFound) return std::optional<ParsedEntry>();
    return std::move(bytes).error();
  }
  return std::optional<ParsedEntry>(parse_entry(*bytes));
}

Status write_entry(const std::string& name, const std::string& exec) {
  auto path = entry_path(name);
  if (!path) return path.error();
  // The whole file is replaced with entry_file's text, so nothing of an earlier entry survives.
  if (auto written = write_file_atomically(*path, entry_file(name, exec), true, kNoParent);
      !written) {
    return std::move(written).error();
  }
  return {};
}

class DesktopEntryManager final : public StartAtSignInManager {
 public:
  DesktopEntryManager(std::string name, std::string executable, std::vector<std::string> arguments)
      : name_(std::move(name)),
        executable_(std::move(executable)),
        arguments_(std::move(arguments)) {}

  // On when the file exists, has an Exec line in its main group and carries no switched-off mark;
  // the Exec text itself is not compared here.
  Result<bool> is_enabled() override {
    auto entry = read_entry(name_);
    if (!entry) return entry.error();
    return entry->has_value() && (*entry)->exec.has_value() && !(*entry)->switched_off;
  }

  // The executable unquoted, a blank and the arguments joined by blanks.
  Status enable() override {
    // Nothing is quoted here, so this form differs from application_form's and get_open_at_login
    // reads it as off until the store rewrites the Exec line.
    std::string command = executable_;
    for (const auto& argument : arguments_) command += " " + argument;
    // The check runs on the joined command, so a control character in the executable or any
    // argument refuses the enable.
    TW_TRY(refuse_control_characters(command));
    return write_entry(name_, escape_exec_value(command));
  }

  // A missing entry is an error too, as deleting a missing value is.
  Status disable() override {
    auto path = entry_path(name_);
    if (!path) return path.error();
    // errno becomes the error, so a missing entry gives the not-found text that
    // set_open_at_login(false) returns.
    if (::unlink(path->c_str()) != 0) return os_error(errno);
    return {};
  }

 private:
  std::string name_;
  std::string executable_;
  std::vector<std::string> arguments_;
};

// Reads and writes the Exec value only; the switched-off marks are left to the manager's
// is_enabled.
class DesktopEntryStore final : public StartEntryStore {
 public:
  Result<std::optional<std::string>> read(const std::string& name) override {
    auto entry = read_entry(name);
    if (!entry) return entry.error();
    if (!entry->has_value()) return std::optional<std::string>();
    // A file without an Exec line in its main group reads as no data.
    return (*entry)->exec;
  }

  Status write(const std::string& name, const std::string& data) override {
    return write_entry(name, data);
  }
};

}  // namespace

std::unique_ptr<StartAtSignInManager> platform_start_at_sign_in_manager(
    std::string name, std::string executable, std::vector<std::string> arguments) {
  return std::make_unique<DesktopEntryManager>(std::move(name), std::move(executable),
                                               std::move(arguments));
}

StartEntryStore& platform_start_entry_store() {
  // A single store serves the process; it holds no state.
  static DesktopEntryStore store;
  return store;
}

Result<std::string> running_executable_path() {
  char buffer[PATH_MAX];
  // readlink adds no terminator, so its count is the length; a result that fills the buffer may be
  // cut short and is refused with ENAMETOOLONG.
  const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer);
  if (n < 0) return os_error(errno);
  if (static_cast<std::size_t>(n) == sizeof buffer) {
    return os_error(ENAMETOOLONG);
  }
  return std::string(buffer, static_cast<std::size_t>(n));
}

// Double quotes with `"`, `` ` ``, `$` and `\` backslash-escaped inside, then the value escape.
Result<std::string> application_form(const std::string& executable) {
  TW_TRY(refuse_control_characters(executable));
  std::string quoted = "\"";
  for (const char c : executable) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += "\" --open-at-login";
  return escape_exec_value(quoted);
}

}  // namespace tw::shell
