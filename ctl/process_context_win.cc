#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <cstdio>

#include "base/wide_text.h"
#include "ctl/process_context.h"

namespace tw::ctl {

Result<std::vector<std::string>> command_line_arguments(int, char**) {
  int count = 0;
  wchar_t** words = CommandLineToArgvW(GetCommandLineW(), &count);
  if (words == nullptr) return make_error("cannot read the command line");
  std::vector<std::string> out;
  for (int i = 1; i < count; ++i) {
    auto arg = to_utf8(words[i]);
    if (!arg) {
      LocalFree(words);
      return make_error("command-line argument " + std::to_string(i) + " is not valid Unicode");
    }
    out.push_back(std::move(*arg));
  }
  LocalFree(words);
  return out;
}

unsigned long long current_process_id() {
  return GetCurrentProcessId();
}

unsigned long long unix_time_nanoseconds() {
  FILETIME ft{};
  GetSystemTimePreciseAsFileTime(&ft);
  const unsigned long long ticks =
      (static_cast<unsigned long long>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  constexpr unsigned long long kUnixEpochTicks = 116'444'736'000'000'000ULL;
  if (ticks < kUnixEpochTicks) return 0;
  return (ticks - kUnixEpochTicks) * 100;
}

}  // namespace tw::ctl
