#include <gtest/gtest.h>

#include "app/platform/ssh_key_file.h"
#include "app/platform/ssh_key_file_test.h"

namespace tw {
namespace {

TEST_F(HostKey, FileHoldsOnlyTheFormProtectedForTheUser) {
  ASSERT_TRUE(host_public_key_openssh(dir_));
  EXPECT_EQ(raw().find("OPENSSH PRIVATE KEY"), std::string::npos);
  auto plain = unprotect_for_user(raw());
  ASSERT_TRUE(plain) << plain.error().message;
  EXPECT_EQ(plain->rfind("-----BEGIN OPENSSH PRIVATE KEY-----\n", 0), 0u);
}

}  // namespace
}  // namespace tw
