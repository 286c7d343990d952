#include "app/platform/ssh_key_file.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>

#include "app/platform/ssh_key_file_test.h"
#include "base/base64.h"

namespace tw {
namespace {

TEST_F(HostKey, FirstUseCreatesAKeyThatLaterCallsReadBack) {
  auto first = host_public_key_openssh(dir_);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->substr(0, 12), "ssh-ed25519 ");
  EXPECT_EQ(first->size(), 12u + 68u);
  EXPECT_EQ(first->find(' ', 12), std::string::npos);  // no comment field
  for (const auto& entry : fs::directory_iterator(dir_)) {
    EXPECT_EQ(entry.path().filename(), "ssh-server-ed25519");  // no temporary left behind
  }

  const std::string t = text();
  std::istringstream lines(t);
  std::string line;
  std::vector<std::string> all;
  while (std::getline(lines, line)) all.push_back(line);
  ASSERT_GE(all.size(), 3u);
  EXPECT_EQ(all.front(), "-----BEGIN OPENSSH PRIVATE KEY-----");
  EXPECT_EQ(all.back(), "-----END OPENSSH PRIVATE KEY-----");
  for (std::size_t i = 1; i + 2 < all.size(); ++i) EXPECT_EQ(all[i].size(), 70u) << i;
  EXPECT_EQ(t.find('\r'), std::string::npos);
  EXPECT_EQ(t.back(), '\n');

  const std::string before = raw();
  auto second = host_public_key_openssh(dir_);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(raw(), before);
}

TEST_F(HostKey, TextThatIsNoKeyFailsAndNonTextIsReplaced) {
  fs::create_directories(dir_);
  std::ofstream(file(), std::ios::binary) << "not a key\n";
  auto garbage = load_or_create_host_key(dir_);
  ASSERT_FALSE(garbage);
  EXPECT_EQ(garbage.error().message,
            "The SSH server key file does not hold a valid OpenSSH private key.");
  EXPECT_EQ(raw(), "not a key\n");

  std::ofstream(file(), std::ios::binary | std::ios::trunc) << std::string("\xFF\xFE\x00\x01", 4);
  auto replaced = host_public_key_openssh(dir_);
  ASSERT_TRUE(replaced) << replaced.error().message;
  EXPECT_NE(text().find("BEGIN OPENSSH PRIVATE KEY"), std::string::npos);
}

// libssh stops reading at a NUL, so a valid key with garbage after one would pass unseen.
TEST_F(HostKey, ValidKeyFollowedByNulAndGarbageIsRefusedAndKept) {
  ASSERT_TRUE(load_or_create_host_key(dir_));
  expect_refused_and_kept(text() + std::string("\0garbage", 8));
}

// The sanitizer build also sees that nothing read from such a file is leaked on the way out.
TEST_F(HostKey, KeyOfATypeTheLibraryDoesNotKnowIsRefusedAndKept) {
  ASSERT_TRUE(load_or_create_host_key(dir_));
  const std::string begin = "-----BEGIN OPENSSH PRIVATE KEY-----\n";
  const std::string end = "-----END OPENSSH PRIVATE KEY-----\n";
  const std::string t = text();
  std::string body = t.substr(begin.size(), t.size() - begin.size() - end.size());
  std::erase(body, '\n');
  auto blob = base64_decode(body);
  ASSERT_TRUE(blob) << blob.error().message;
  // The public blob names the type first, the private part after it.
  const std::size_t at = blob->rfind("ssh-ed25519");
  ASSERT_NE(at, blob->find("ssh-ed25519"));
  blob->replace(at, 11, "ssh-ed99999");
  std::string encoded;
  base64_append(reinterpret_cast<const std::uint8_t*>(blob->data()), blob->size(), encoded);
  expect_refused_and_kept(begin + encoded + "\n" + end);
}

TEST_F(HostKey, FolderFailuresAreReturned) {
  EXPECT_EQ(load_or_create_host_key(Result<fs::path>(make_error("no data folder"))).error().message,
            "no data folder");
  fs::create_directories(root_);
  std::ofstream(root_ / "app") << "a file where the folder should be";
  auto unwritable = load_or_create_host_key(dir_);
  ASSERT_FALSE(unwritable);
  EXPECT_EQ(unwritable.error().message.rfind("Could not write " + file().string() + ": ", 0), 0u)
      << unwritable.error().message;
}

TEST(RewrapOpenSshPrivateKey, OneLineBodyIsWrappedAt70) {
  const std::string body(150, 'A');
  const std::string wrapped = rewrap_openssh_private_key(
      "-----BEGIN OPENSSH PRIVATE KEY-----\n" + body + "\n-----END OPENSSH PRIVATE KEY-----\n");
  EXPECT_EQ(wrapped, "-----BEGIN OPENSSH PRIVATE KEY-----\n" + std::string(70, 'A') + "\n" +
                         std::string(70, 'A') + "\n" + std::string(10, 'A') +
                         "\n-----END OPENSSH PRIVATE KEY-----\n");
}

}  // namespace
}  // namespace tw
