#include "app/connector/client_key.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/platform/data_protection.h"
#include "tests/support/connector_test_support.h"

namespace tw::connector {
namespace {

using testing::FakeApplication;
using testing::TempDir;
using testing::temporaries;
namespace fs = std::filesystem;

class ClientKey : public ::testing::Test {
 protected:
  fs::path file() const { return folder_ / "ssh-client-ed25519"; }
  std::string raw() const { return testing::read_text(file()); }
  void write_raw(const std::string& bytes) const {
    fs::create_directories(folder_);
    std::ofstream(file(), std::ios::binary) << bytes;
  }
  Result<std::string> public_text() const {
    auto key = load_or_create_client_key(app_);
    if (!key) return std::move(key).error();
    return client_public_key_openssh(*key);
  }

  TempDir dir_;
  fs::path folder_ = dir_.path() / "roaming" / "id";
  FakeApplication app_{"local.tesselwick.vorra", folder_};
};

TEST_F(ClientKey, MadeOnFirstUseProtectedAndReadBackByEveryCall) {
  auto first = public_text();
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->substr(0, 12), "ssh-ed25519 ");
  EXPECT_EQ(first->size(), 12u + 68u);  // no comment, no line ending
  EXPECT_TRUE(fs::exists(file()));
  EXPECT_FALSE(fs::exists(folder_ / "ssh-server-ed25519"));
  EXPECT_TRUE(temporaries(dir_.path()).empty());
  EXPECT_EQ(testing::file_mode(file()), 0600u);

  const std::string stored = raw();
  auto plain = unprotect_for_user(stored);
  if (testing::secret_service_expected()) {
    ASSERT_TRUE(plain) << "the file holds the key in the clear";
    EXPECT_EQ(stored.find("OPENSSH"), std::string::npos);
  }
  const std::string text = plain ? *plain : stored;
  std::istringstream lines(text);
  std::vector<std::string> all;
  for (std::string line; std::getline(lines, line);) all.push_back(line);
  ASSERT_GE(all.size(), 3u);
  EXPECT_EQ(all.front(), "-----BEGIN OPENSSH PRIVATE KEY-----");
  EXPECT_EQ(all.back(), "-----END OPENSSH PRIVATE KEY-----");
  for (std::size_t i = 1; i + 2 < all.size(); ++i) EXPECT_EQ(all[i].size(), 70u);
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(text.find('\r'), std::string::npos);

  // The same key again, and again after the process's protection key is forgotten.
  EXPECT_EQ(*public_text(), *first);
  forget_loaded_protection_key();
  EXPECT_EQ(*public_text(), *first);
  EXPECT_EQ(raw(), stored);

  // A deleted file is made anew with a new key.
  fs::remove(file());
  auto renewed = public_text();
  ASSERT_TRUE(renewed);
  EXPECT_NE(*renewed, *first);
}

TEST_F(ClientKey, ThePlainFormIsReadAndNotRewritten) {
  ASSERT_TRUE(public_text());
  auto plain = unprotect_for_user(raw());
  const std::string text = plain ? *plain : raw();
  const std::string expected = *public_text();
  fs::remove(file());
  write_raw(text);
  EXPECT_EQ(*public_text(), expected);
  EXPECT_EQ(raw(), text);
}

TEST_F(ClientKey, UnreadableTextIsReplacedButAnInvalidKeyStaysAndFailsEveryTime) {
  write_raw(std::string("\xff\xfe not text", 11));
  ASSERT_TRUE(public_text());
  EXPECT_NE(raw(), std::string("\xff\xfe not text", 11));

  write_raw("this is no key\n");
  for (int i = 0; i < 2; ++i) {
    auto key = load_or_create_client_key(app_);
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error().message,
              "The SSH client key file does not hold a valid OpenSSH private key.");
  }
  EXPECT_EQ(raw(), "this is no key\n");
}

TEST_F(ClientKey, TheFolderErrorComesBackUnchanged) {
  app_.folder_error = "The application data folder is not available.";
  auto key = load_or_create_client_key(app_);
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().message, "The application data folder is not available.");
}

TEST_F(ClientKey, ACopyIsTheSameKeyAndIndependent) {
  auto key = load_or_create_client_key(app_);
  ASSERT_TRUE(key);
  auto copy = copy_client_key(*key);
  ASSERT_TRUE(copy);
  EXPECT_NE(copy->get(), key->get());
  const std::string text = *client_public_key_openssh(*key);
  key->reset();
  EXPECT_EQ(*client_public_key_openssh(*copy), text);
}

}  // namespace
}  // namespace tw::connector
