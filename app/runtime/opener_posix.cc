/*
 * Starts xdg-open with the address as its single argument and without piping its output.
 * open_with_default_handler returns as soon as the child starts. open_and_confirm gives the child
 * to the reaper and waits for the exit code that the reaper's callback puts into a future. A wait
 * that runs out counts as opened, and a nonzero code is an error.
 */
#include <future>
#include <memory>

#include "app/platform/child_reaper_posix.h"
#include "app/platform/process.h"
#include "app/runtime/opener.h"

namespace tw::runtime {

namespace {

Result<Process> start_handler(const std::string& url) {
  ProcessOptions options;
  options.program = "xdg-open";
  options.arguments = {url};
  options.pipe_stdout = false;
  options.pipe_stderr = false;
  return Process::spawn(options);
}

}  // namespace

Status open_with_default_handler(const std::string& url) {
  auto started = start_handler(url);
  if (!started) return started.error();
  return {};  // the dropped handle reaps the child in the background
}

Status open_and_confirm(const std::string& url, std::chrono::milliseconds verdict_wait) {
  TW_ASSIGN_OR_RETURN(Process handler, start_handler(url));
  // The promise is shared with the callback so that it outlives this function when the wait runs
  // out before the child ends.
  auto verdict = std::make_shared<std::promise<unsigned long>>();
  std::future<unsigned long> exit_code = verdict->get_future();
  reap_when_done(std::move(handler), [verdict](unsigned long code) { verdict->set_value(code); });
  if (exit_code.wait_for(verdict_wait) != std::future_status::ready) return {};
  const unsigned long code = exit_code.get();
  // Any other code, including 137 for a child killed by SIGKILL, becomes an error naming the
  // status.
  if (code == 0) return {};
  return make_error("xdg-open could not open the address (exit status " + std::to_string(code) +
                    ")");
}

}  // namespace tw::runtime
