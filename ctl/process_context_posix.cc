#include <unistd.h>

#include <cstdlib>
#include <ctime>

#include "base/utf8.h"
#include "ctl/client.h"
#include "ctl/process_context.h"

namespace tw::ctl {

Result<std::vector<std::string>> command_line_arguments(int argc, char** argv) {
  std::vector<std::string> out;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (!is_valid_utf8(arg)) {
      return make_error("command-line argument " + std::to_string(i) + " is not valid UTF-8");
    }
    out.push_back(std::move(arg));
  }
  return out;
}

unsigned long long current_process_id() {
  return static_cast<unsigned long long>(::getpid());
}

unsigned long long unix_time_nanoseconds() {
  timespec ts{};
  if (::clock_gettime(CLOCK_REALTIME, &ts) != 0 || ts.tv_sec < 0) return 0;
  return static_cast<unsigned long long>(ts.tv_sec) * 1'000'000'000ULL +
         static_cast<unsigned long long>(ts.tv_nsec);
}

}  // namespace tw::ctl
