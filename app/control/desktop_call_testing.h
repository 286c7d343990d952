#pragma once
// Tests of the real desktop layers: one control command through the dispatcher against the
// platform's input, windows and clipboard, its reply's data (the command must succeed).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/control/clipboard_api.h"
#include "app/control/dispatch.h"
#include "app/control/input_api.h"
#include "app/control/session_fake.h"
#include "app/control/window_list_api.h"
#include "protocol/envelope.h"

namespace tw::control {

inline Json call(const std::string& command, const std::vector<std::string>& arguments) {
  static tw::testing::FakeSession session(true);
  static Desktop desktop{&session, platform_input(), platform_windows(), platform_clipboard(),
                         nullptr,  nullptr};
  const Json reply =
      dispatch_control_request(protocol::control_request("w", command, arguments), desktop);
  EXPECT_TRUE(reply["success"].get<bool>()) << protocol::encode_json(reply);
  return reply["data"];
}

}  // namespace tw::control
