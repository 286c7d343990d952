#include <sys/resource.h>

#include <gtest/gtest.h>

#include "app/host/ssh_session.h"

namespace tw::host {
namespace {

// No descriptor left for the listener: the start failure names what failed.
TEST(SshServerListener, BindFailureText) {
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit none = saved;
  none.rlim_cur = 0;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &none), 0);
  auto bound = bind_loopback_listener();
  setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_FALSE(bound.ok());
  EXPECT_EQ(bound.error().message,
            "Tesselwick desktop SSH server could not bind: Too many open files (os error 24)");
}

}  // namespace
}  // namespace tw::host
