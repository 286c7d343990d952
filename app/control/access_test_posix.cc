#include <unistd.h>

#include <gtest/gtest.h>

#include "app/control/access.h"

namespace tw::control {
namespace {

// Elevation here is an effective uid of 0, and there is nothing to prompt with.
TEST(AccessCommandsPosix, AdministratorRequestFollowsTheEffectiveUser) {
  bool exited = false;
  auto r = request_windows_administrator_access([&](int) { exited = true; });
  if (geteuid() == 0) {
    ASSERT_TRUE(r);
    EXPECT_TRUE(*r);
  } else {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message,
              "Sign in with an administrator account to enable administrator access");
  }
  EXPECT_FALSE(exited);
  EXPECT_FALSE(platform_elevation_launcher().launch_elevated("/bin/true"));
}

}  // namespace
}  // namespace tw::control
