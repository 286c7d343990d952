#include "app/platform/data_protection.h"

#include <cstdlib>

#include <gtest/gtest.h>

namespace tw {
namespace {

// These run under app/connector/test_keyring.sh, with or without a Secret Service; run bare they
// would reach whatever session bus the machine has.
std::string keyring_mode() {
  const char* mode = std::getenv("TW_TEST_KEYRING_MODE");
  return mode == nullptr ? "" : mode;
}

class DataProtection : public ::testing::Test {
 protected:
  void SetUp() override {
    if (keyring_mode().empty()) GTEST_SKIP() << "run through test_keyring.sh";
  }
};

TEST_F(DataProtection, RoundTripWithTheSecretService) {
  if (keyring_mode() != "keyring") GTEST_SKIP() << "needs the Secret Service";
  const std::string secret = "session-token \xE2\x9C\x93 with spaces";
  auto sealed = protect_for_user(secret);
  ASSERT_TRUE(sealed.ok()) << sealed.error().message;
  EXPECT_EQ(sealed->find("session-token"), std::string::npos);
  EXPECT_EQ(static_cast<unsigned char>((*sealed)[0]), 0xffu);
  // Each protection uses a fresh nonce.
  EXPECT_NE(*protect_for_user(secret), *sealed);

  auto opened = unprotect_for_user(*sealed);
  ASSERT_TRUE(opened.ok()) << opened.error().message;
  EXPECT_EQ(*opened, secret);

  // As a new process would: the key comes back from the keyring, not from memory.
  forget_loaded_protection_key();
  opened = unprotect_for_user(*sealed);
  ASSERT_TRUE(opened.ok()) << opened.error().message;
  EXPECT_EQ(*opened, secret);

  std::string tampered = *sealed;
  tampered.back() = static_cast<char>(tampered.back() ^ 1);
  auto refused = unprotect_for_user(tampered);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message,
            "The protected data cannot be decrypted with this user's key.");

  auto empty = protect_for_user("");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*unprotect_for_user(*empty), "");
}

TEST_F(DataProtection, PlainDataIsNotTakenForProtectedData) {
  for (const std::string& plain : {std::string(), std::string("token"), std::string(40, 'x')}) {
    auto opened = unprotect_for_user(plain);
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error().message, "The data is not protected data of this system.");
  }
}

TEST_F(DataProtection, WithoutASecretServiceTheDataStaysPlain) {
  if (keyring_mode() != "no-bus") GTEST_SKIP() << "needs a process without a session bus";
  auto sealed = protect_for_user("token");
  ASSERT_TRUE(sealed.ok()) << sealed.error().message;
  EXPECT_EQ(*sealed, "token");
  // Protected data from elsewhere cannot be opened without the key: a clear error, no hang.
  auto opened = unprotect_for_user(std::string("\xffTWDP\x01", 6) + std::string(40, 'a'));
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().message.rfind("The data protection key is unavailable: ", 0), 0u)
      << opened.error().message;
}

// Last of the suite: the keyring stays locked for the rest of this bus session.
TEST_F(DataProtection, ALockedKeyringIsNeitherUnlockedNorGivenASecondKey) {
  if (keyring_mode() != "keyring") GTEST_SKIP() << "needs the Secret Service";
  auto sealed = protect_for_user("token");
  ASSERT_TRUE(sealed.ok()) << sealed.error().message;
  ASSERT_EQ(std::system("gdbus call --session --dest org.freedesktop.secrets --object-path "
                        "/org/freedesktop/secrets --method org.freedesktop.Secret.Service.Lock "
                        "\"['/org/freedesktop/secrets/collection/login']\" >/dev/null"),
            0);
  forget_loaded_protection_key();
  auto opened = unprotect_for_user(*sealed);
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().message,
            "The data protection key is unavailable: the keyring is locked.");
  // No prompt, no new key: the plain form.
  auto plain = protect_for_user("other");
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(*plain, "other");
}

}  // namespace
}  // namespace tw
