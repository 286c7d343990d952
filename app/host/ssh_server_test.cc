// The desktop SSH server's fixed limits, as peers meet them.
#include <gtest/gtest.h>

#include "app/host/ssh_connection.h"
#include "app/host/ssh_server.h"

namespace tw::host {
namespace {

using namespace std::chrono_literals;

TEST(SshServerLimits, RenewalAndInactivity) {
  const DesktopSshServerLimits limits;
  EXPECT_EQ(limits.rekey_bytes, 1'073'741'824u);
  EXPECT_EQ(limits.rekey_seconds, 3'600u);
  EXPECT_EQ(kInactivityTimeout, 300s);
}

}  // namespace
}  // namespace tw::host
