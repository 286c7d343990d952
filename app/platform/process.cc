/*
 * Holds the platform-neutral parts of child processes: a Windows command line quoted for
 * CommandLineToArgvW, a child environment merged from the parent's entries, and a Process's move
 * and pipe-handle handoff. A move hands over every field and leaves the source empty and reaped,
 * so only one object acts on the child.
 */
#include "app/platform/process.h"

#include <utility>

namespace tw {

namespace {

void append_argument(std::string& line, const std::string& argument) {
  // An empty argument must be quoted or it would vanish from the line, and a blank or tab would
  // split an unquoted one.
  const bool quoted = argument.empty() || argument.find_first_of(" \t") != std::string::npos;
  if (quoted) line += '"';
  std::size_t backslashes = 0;
  for (char c : argument) {
    // Backslashes are counted rather than copied, since what they mean depends on whether a double
    // quote follows.
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      // Backslashes before a quote are doubled and one more escapes the quote, so a\"b becomes
      // a\\\"b.
      line.append(backslashes * 2 + 1, '\\');
    } else {
      line.append(backslashes, '\\');
    }
    backslashes = 0;
    line += c;
  }
  if (quoted) {
    // Backslashes before the closing quote would otherwise escape it.
    line.append(backslashes * 2, '\\');
    line += '"';
  } else {
    line.append(backslashes, '\\');
  }
}

template <class Char>
std::basic_string_view<Char> variable_name(std::basic_string_view<Char> entry) {
  // Searches for '=' from index 1, so a Windows drive entry "=C:=C:\dir" keeps the name "=C:"; an
  // entry with no '=' is all name.
  return entry.substr(0, entry.find(Char('='), 1));
}

}  // namespace

template <class Char>
std::vector<std::basic_string<Char>> merge_environment(
    std::vector<std::basic_string<Char>> entries,
    const std::vector<std::pair<std::basic_string<Char>, std::basic_string<Char>>>& additions,
    bool (*same_name)(std::basic_string_view<Char>, std::basic_string_view<Char>)) {
  for (const auto& [name, value] : additions) {
    std::basic_string<Char> entry = name + Char('=') + value;
    bool replaced = false;
    // Every entry of the same name is visited: the first is overwritten in place and the later
    // ones erased, so the name ends up there exactly once.
    for (auto it = entries.begin(); it != entries.end();) {
      if (!same_name(variable_name<Char>(*it), name)) {
        ++it;
      } else if (!replaced) {
        *it = entry;
        replaced = true;
        ++it;
      } else {
        it = entries.erase(it);
      }
    }
    if (!replaced) entries.push_back(std::move(entry));
  }
  return entries;
}

template std::vector<std::string> merge_environment(
    std::vector<std::string>, const std::vector<std::pair<std::string, std::string>>&,
    bool (*)(std::string_view, std::string_view));
template std::vector<std::wstring> merge_environment(
    std::vector<std::wstring>, const std::vector<std::pair<std::wstring, std::wstring>>&,
    bool (*)(std::wstring_view, std::wstring_view));

Process::Process(Process&& other) noexcept {
  *this = std::move(other);
}

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    reset();
    pid_ = std::exchange(other.pid_, 0);
    // The source is left reaped with no pid, so its destructor neither kills nor reaps the child.
    reaped_ = std::exchange(other.reaped_, true);
    grouped_ = std::exchange(other.grouped_, false);
    kill_on_drop_ = std::exchange(other.kill_on_drop_, false);
    exit_code_ = std::exchange(other.exit_code_, 0);
    in_ = std::exchange(other.in_, kInvalidHandle);
    out_ = std::exchange(other.out_, kInvalidHandle);
    err_ = std::exchange(other.err_, kInvalidHandle);
#ifdef _WIN32
    process_ = std::exchange(other.process_, nullptr);
    job_ = std::exchange(other.job_, nullptr);
#else
    supervisor_ = std::exchange(other.supervisor_, 0);
    supervisor_socket_ = std::exchange(other.supervisor_socket_, -1);
#endif
  }
  return *this;
}

Process::~Process() {
  reset();
}

NativeHandle Process::take_stdin() {
  return std::exchange(in_, kInvalidHandle);
}
NativeHandle Process::take_stdout() {
  return std::exchange(out_, kInvalidHandle);
}
NativeHandle Process::take_stderr() {
  return std::exchange(err_, kInvalidHandle);
}

std::string windows_command_line(const std::string& program,
                                 const std::vector<std::string>& arguments) {
  std::string line;
  append_argument(line, program);
  for (const auto& argument : arguments) {
    line += ' ';
    append_argument(line, argument);
  }
  return line;
}

}  // namespace tw
