#include <gtest/gtest.h>

#include <fstream>

#include "app/platform/ssh_key_file.h"
#include "app/platform/ssh_key_file_test.h"
#include "app/platform/process.h"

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

}  // namespace
}  // namespace tw
