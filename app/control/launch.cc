#include <cstdlib>
#include <set>
#include <string>
#include <system_error>
#include <utility>

#include "app/control/desktop_guard.h"
#include "app/control/handlers.h"
#include "app/control/input_api.h"
#include "app/control/launch_api.h"
#include "base/utf16.h"

namespace tw::control {

namespace {

constexpr ProcessHandle kInvalidProcessHandle = ~ProcessHandle{0};
constexpr std::uint16_t kVkL = 0x4C;
constexpr std::uint16_t kVkReturn = 0x0D;

std::optional<std::string> first_text(const Options& options,
                                      std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    const auto found = options.find(key);
    if (found != options.end() && found->second.is_string())
      return found->second.get<std::string>();
  }
  return std::nullopt;
}

bool holds_nul(std::string_view text) {
  return text.find('\0') != std::string_view::npos;
}

bool is_separator(char c) {
  return c == '\\' || c == '/';
}

// The pid behind the shell's process handle, which is closed here; 0 without a handle.
Result<std::uint32_t> take_process_id(LaunchApi& api, ProcessHandle process) {
  if (process == 0 || process == kInvalidProcessHandle) return std::uint32_t{0};
  const std::uint32_t pid = api.process_id(process);
  if (const OsCall closed = api.close_handle(process); !closed.ok) {
    return windows_control_error(closed.last_error);
  }
  return pid;
}

std::string windows_error_text(unsigned long last_error) {
  return windows_control_error(last_error).message;
}

Status send_keys(Desktop& desktop, const std::vector<KeyboardInput>& records, WindowHandle target) {
  return send_input_events(*desktop.input, records, true, target);
}

}  // namespace

std::string launch_target_name(std::string_view target) {
  std::string_view rest = target;
  // A drive ("C:") or UNC ("\\server\share") prefix is never the name.
  if (rest.size() >= 2 && rest[1] == ':') {
    rest.remove_prefix(2);
  } else if (rest.size() >= 2 && is_separator(rest[0]) && is_separator(rest[1])) {
    rest.remove_prefix(2);
    for (int part = 0; part < 2 && !rest.empty(); ++part) {
      std::size_t end = 0;
      while (end < rest.size() && !is_separator(rest[end])) ++end;
      rest.remove_prefix(end < rest.size() ? end + 1 : end);
    }
  }
  std::string_view last;
  std::size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && is_separator(rest[i])) ++i;
    const std::size_t begin = i;
    while (i < rest.size() && !is_separator(rest[i])) ++i;
    const std::string_view part = rest.substr(begin, i - begin);
    // "." steps nowhere; it is only kept as the whole of a path.
    if (!part.empty() && (part != "." || (begin == 0 && last.empty()))) last = part;
  }
  if (last.empty() || last == ".." || last == ".") return std::string(target);
  return std::string(last);
}

std::vector<std::string> split_command_line(std::string_view parameters) {
  std::vector<std::string> arguments;
  std::string current;
  bool in_argument = false;
  int quotes = 0;           // odd while inside quotes
  std::size_t slashes = 0;  // backslashes right before this character
  for (std::size_t i = 0; i < parameters.size();) {
    const char c = parameters[i];
    if ((c == ' ' || c == '\t') && quotes == 0) {
      if (in_argument) arguments.push_back(std::move(current));
      current.clear();
      in_argument = false;
      slashes = 0;
      ++i;
      continue;
    }
    in_argument = true;
    if (c == '\\') {
      current += c;
      ++slashes;
      ++i;
      continue;
    }
    if (c != '"') {
      current += c;
      slashes = 0;
      ++i;
      continue;
    }
    // 2n backslashes and a quote: n backslashes, and the quote opens or closes.
    // 2n+1 backslashes and a quote: n backslashes and a literal quote.
    current.resize(current.size() - (slashes + 1) / 2);
    if (slashes % 2 == 0) {
      ++quotes;
    } else {
      current += '"';
    }
    slashes = 0;
    ++i;
    // Every third quote of a run is literal; a run that ends on the second closes the quotes.
    while (i < parameters.size() && parameters[i] == '"') {
      if (++quotes == 3) {
        current += '"';
        quotes = 0;
      }
      ++i;
    }
    if (quotes == 2) quotes = 0;
  }
  if (in_argument) arguments.push_back(std::move(current));
  return arguments;
}

std::string escape_url_for_shell(std::string_view url) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(url.size());
  for (const char c : url) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7F || c == '"' || c == '<' || c == '>' || c == '`') {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 15];
    } else {
      out += c;
    }
  }
  return out;
}

std::vector<std::filesystem::path> find_msedge() {
  std::vector<std::filesystem::path> folders;
  for (const char* variable : {"ProgramFiles", "ProgramFiles(x86)"}) {
    const auto base = environment_path(variable);
    if (!base) continue;
    const std::filesystem::path folder = *base / "Microsoft" / "Edge" / "Application";
    std::error_code error;
    const auto status = std::filesystem::symlink_status(folder / "msedge.exe", error);
    if (!error && std::filesystem::is_regular_file(status)) folders.push_back(folder);
  }
  return folders;
}

HandlerResult launch_app(Desktop& desktop, const ParsedArguments& args) {
  TW_TRY(session_guard(desktop));
  if (desktop.windows == nullptr || desktop.launch == nullptr) return area_unavailable("app");
  WindowApi& windows = *desktop.windows;
  LaunchApi& api = *desktop.launch;

  std::optional<std::string> target = first_text(args.options, {"path", "name", "app"});
  if (!target && !args.positionals.empty()) target = args.positionals.front();
  if (!target) return invalid_argument("Missing required --name or --path option");
  std::optional<std::string> parameters =
      first_text(args.options, {"arguments", "argument", "args"});
  if (parameters && parameters->empty()) parameters.reset();
  if (holds_nul(*target) || (parameters && holds_nul(*parameters))) {
    return invalid_argument("The launch target and its arguments must not contain NUL characters");
  }

  if (!parameters) {
    TW_ASSIGN_OR_RETURN(auto listed, enumerate_windows(windows));
    if (const auto running =
            find_window_by_image_name(windows, listed, launch_target_name(*target))) {
      TW_ASSIGN_OR_RETURN(auto again, enumerate_windows(windows));
      return launch_result(running->pid, false, windows_of_process(again, running->pid));
    }
  }

  TW_ASSIGN_OR_RETURN(auto before, enumerate_windows(windows));
  std::set<WindowHandle> snapshot;
  for (const WindowRecord& record : before) snapshot.insert(record.handle);

  const ShellExecution started = api.shell_execute(*target, parameters);
  if (!started.call.ok) {
    return control_error("Windows could not launch " + *target + ": " +
                         windows_error_text(started.call.last_error));
  }
  auto pid = take_process_id(api, started.process);
  if (!pid) return std::move(pid).error();

  for (int look = 0; look < kLaunchPollLooks; ++look) {
    TW_ASSIGN_OR_RETURN(auto now, enumerate_windows(windows));
    WindowList fresh = filter_new_windows(now, *pid, snapshot);
    if (!fresh.empty()) return launch_result(*pid, true, fresh);
    api.sleep_ms(kLaunchPollDelayMs);
  }
  return launch_result(*pid, true, {});
}

HandlerResult navigate_browser(Desktop& desktop, const ParsedArguments& args) {
  const std::optional<std::string> url = first_text(args.options, {"url"});
  if (!url) return invalid_argument("Browser navigate requires --url");
  if (!url->starts_with("https://") && !url->starts_with("http://")) {
    return invalid_argument("Browser navigation supports HTTP and HTTPS URLs only");
  }
  if (holds_nul(*url)) return invalid_argument("The URL must not contain NUL characters");
  TW_TRY(session_guard(desktop));

  if (args.options.contains("window_id") || args.options.contains("window")) {
    if (desktop.input == nullptr) return area_unavailable("browser");
    TW_ASSIGN_OR_RETURN(auto target, keyboard_target_window(desktop, args.options));
    const std::vector<KeyboardInput> select = {{kVkControl, 0, 0},
                                               {kVkL, 0, 0},
                                               {kVkL, 0, kKeyEventKeyUp},
                                               {kVkControl, 0, kKeyEventKeyUp}};
    TW_TRY(send_keys(desktop, select, target));
    desktop.input->sleep_ms(kNavigateSelectDelayMs);
    std::vector<KeyboardInput> typed;
    for (const char16_t unit : utf8_to_utf16(*url)) {
      typed.push_back({0, unit, kKeyEventUnicode});
      typed.push_back({0, unit, kKeyEventUnicode | kKeyEventKeyUp});
    }
    TW_TRY(send_keys(desktop, typed, target));
    desktop.input->sleep_ms(kNavigateConfirmDelayMs);
    const std::vector<KeyboardInput> confirm = {{kVkReturn, 0, 0}, {kVkReturn, 0, kKeyEventKeyUp}};
    TW_TRY(send_keys(desktop, confirm, target));
    return Json{{"outcome", "unverifiable"},
                {"url", *url},
                {"windowId", static_cast<std::int64_t>(target)}};
  }

  if (desktop.launch == nullptr) return area_unavailable("browser");
  // The opener gets the address with nothing in it that a command line could read as syntax;
  // the reply keeps the address as the agent wrote it.
  const ShellExecution opened =
      desktop.launch->shell_execute(escape_url_for_shell(*url), std::nullopt);
  if (!opened.call.ok) {
    return control_error("Windows could not open " + *url + ": " +
                         windows_error_text(opened.call.last_error));
  }
  auto pid = take_process_id(*desktop.launch, opened.process);
  if (!pid) return std::move(pid).error();
  return Json{{"outcome", "unverifiable"}, {"pid", *pid}, {"url", *url}};
}

}  // namespace tw::control
