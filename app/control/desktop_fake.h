#pragma once
// A whole fake desktop for handler tests, driven through the dispatcher as requests are.

#include <string>
#include <vector>

#include "app/control/clipboard_fake.h"
#include "app/control/dispatch.h"
#include "app/control/input_fake.h"
#include "app/control/session_fake.h"
#include "app/control/window_list_fake.h"
#include "protocol/envelope.h"

namespace tw::control::testing {

using ::tw::testing::FakeSession;

struct FakeDesktop {
  FakeSession session{true};
  FakeInput input;
  FakeWindows windows{input};
  FakeClipboard clipboard;
  Desktop desktop{&session, &input, &windows, &clipboard, nullptr, nullptr};

  // The reply envelope of one request.
  Json call(const std::string& command, const std::vector<std::string>& arguments = {}) {
    return dispatch_control_request(protocol::control_request("test", command, arguments), desktop);
  }
};

// The error message of a failed reply, or "ok" for a success.
inline std::string message_of(const Json& reply) {
  return reply["success"].get<bool>() ? "ok" : reply["error"]["message"].get<std::string>();
}

}  // namespace tw::control::testing
