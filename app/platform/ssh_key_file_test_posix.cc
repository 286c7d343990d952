#include <gtest/gtest.h>

#include <fstream>

#include "app/platform/atomic_file.h"
#include "app/platform/process.h"
#include "app/platform/ssh_key_file.h"
#include "app/platform/ssh_key_file_test.h"
#include "tests/support/not_a_file_posix.h"

namespace tw {
namespace {

TEST_F(HostKey, KeyFileIsTheOwnersAlone) {
  ASSERT_TRUE(host_public_key_openssh(dir_));
  EXPECT_EQ((fs::status(file()).permissions() & fs::perms::all),
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(HostKey, KeyWrittenByOpenSshInThePlainFormIsReadAndKeptAsItIs) {
  fs::create_directories(dir_);
  ProcessOptions keygen;
  keygen.program = "ssh-keygen";
  keygen.arguments = {"-q", "-t", "ed25519", "-N", "", "-C", "earlier", "-f", file().string()};
  auto made = run_process(keygen);
  ASSERT_TRUE(made && made->exit_code == 0);
  const std::string before = raw();
  std::string pub;
  std::getline(std::ifstream(file().string() + ".pub"), pub);
  auto text = host_public_key_openssh(dir_);
  ASSERT_TRUE(text) << text.error().message;
  EXPECT_EQ(pub.rfind(*text + " ", 0), 0u) << pub;  // the same key; the comment is not kept
  EXPECT_EQ(raw(), before);
}

TEST_F(HostKey, ANameThatIsNoRegularFileFailsNamingItAndIsNotReplaced) {
  fs::create_directories(dir_);
  for (const auto& c : testing::not_a_file_cases()) {
    SCOPED_TRACE(c.what);
    c.make(file(), kDataFileMaxBytes + 1);
    auto key = host_public_key_openssh(dir_);
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error().message.rfind("Could not read " + file().string() + ": it ", 0), 0u)
        << key.error().message;
    EXPECT_TRUE(c.unchanged(file(), kDataFileMaxBytes + 1));
    fs::remove(file());
  }
}

}  // namespace
}  // namespace tw
