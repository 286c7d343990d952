// The desktop SSH server in a program that has no process supervisor beside it (and none to fall
// back on), against the real OpenSSH client: every command is refused with the reason.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>

#include "app/host/ssh_server.h"
#include "app/platform/ssh_key_file.h"
#include "tests/e2e_ssh/ssh_fixture.h"
#include "tests/support/temp_dir.h"

namespace tw::host {
namespace {

namespace fs = std::filesystem;

// Standard error of this process into a file while it lives.
class CapturedStderr {
 public:
  explicit CapturedStderr(const fs::path& file) : file_(file) {
    std::fflush(stderr);
    saved_ = dup(2);
    FILE* into = std::fopen(file.c_str(), "w");
    dup2(fileno(into), 2);
    std::fclose(into);
  }
  ~CapturedStderr() { restore(); }
  std::string restore() {
    if (saved_ >= 0) {
      std::fflush(stderr);
      dup2(saved_, 2);
      close(saved_);
      saved_ = -1;
    }
    std::stringstream text;
    text << std::ifstream(file_).rdbuf();
    return text.str();
  }

 private:
  fs::path file_;
  int saved_ = -1;
};

TEST(SshServerWithoutSupervisor, CommandIsRefusedWithTheReasonOnBothSides) {
  tw::testing::TempDir folder{"tw-ssh-no-supervisor"};
  const auto key = tw::testing::make_client_key(folder.path(), "agent");
  DesktopSshServerOptions options;
  options.pipe_name = (folder.path() / "control").string();
  options.cli_path = TESSELWICKCTL_PATH;
  options.edge_folders = [] { return std::vector<std::string>{}; };
  auto started = start_desktop_ssh_server(folder.path() / "data", options);
  ASSERT_TRUE(started.ok()) << started.error().message;
  // Stopped and joined when it goes, before the folder.
  const auto handle = std::make_unique<DesktopSshServerHandle>(std::move(*started));
  replace_authorized_keys(*handle->authorized_keys, {key.base64});
  auto host_key = host_public_key_openssh(folder.path() / "data");
  ASSERT_TRUE(host_key.ok());
  const auto known_hosts = folder.path() / "known_hosts";
  std::ofstream(known_hosts) << "[127.0.0.1]:" << handle->address.port << " " << *host_key << "\n";

  auto args = tw::testing::ssh_args(handle->address.port, known_hosts, {key.file}, "tesselwick");
  args.push_back("echo ran");
  CapturedStderr application(folder.path() / "stderr");
  const auto ssh = tw::testing::run_program("ssh", args);
  const std::string logged = application.restore();

  const std::string cause =
      "The Tesselwick process supervisor tesselwick_supervisor is missing "
      "beside the program in " +
      fs::path(TESSELWICK_TEST_FOLDER).string() + ".";
  EXPECT_EQ(ssh.exit_code, 1u);
  EXPECT_EQ(ssh.out, "");
  EXPECT_EQ(ssh.err, "Tesselwick could not run this command: " + cause + "\n");
  EXPECT_EQ(logged, "Tesselwick desktop SSH server could not run a command: " + cause + "\n");
}

}  // namespace
}  // namespace tw::host
