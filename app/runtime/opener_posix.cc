#include "app/platform/process.h"
#include "app/runtime/opener.h"

namespace tw::runtime {

Status open_with_default_handler(const std::string& url) {
  ProcessOptions options;
  options.program = "xdg-open";
  options.arguments = {url};
  options.pipe_stdout = false;
  options.pipe_stderr = false;
  auto started = Process::spawn(options);
  if (!started) return started.error();
  return {};  // the dropped handle reaps the child in the background
}

}  // namespace tw::runtime
