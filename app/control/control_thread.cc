#include <new>
#include <optional>

#include "app/control/dispatch.h"

namespace tw::control {

namespace {

std::string_view body_bytes(const ControlJob& job) {
  if (const auto* text = std::get_if<std::string>(&job.body)) return *text;
  return std::get<PageBuffer>(job.body).view();
}

// Nothing when the body is no JSON value, or there is no memory to parse it.
std::optional<Json> parse_request(ControlJob& job) {
  try {
    auto request = protocol::decode_json(body_bytes(job));
    job.body = std::string();
    if (!request) return std::nullopt;
    return std::move(request).value();
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

}  // namespace

void run_control_loop(Receiver<ControlJob> jobs, Desktop& desktop) {
  while (auto job = jobs.receive()) {
    std::optional<Json> request = parse_request(*job);
    // Without a request the sink goes uncalled, and its requester is closed without a reply.
    if (!request) continue;
    Json reply = dispatch_control_request(*request, desktop);
    request.reset();
    if (job->reply) job->reply(std::move(reply));
  }
}

}  // namespace tw::control
