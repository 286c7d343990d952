#pragma once
// A temporary application data folder for the key file tests.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "app/platform/data_protection.h"
#include "app/platform/ssh_key_file.h"
#include "tests/support/temp_dir.h"

namespace tw {

namespace fs = std::filesystem;

class HostKey : public ::testing::Test {
 protected:
  tw::testing::TempDir temp_{"tw-hostkey"};
  void SetUp() override {
    root_ = temp_.path();
    dir_ = root_ / "app" / "data";
  }
  fs::path file() const { return dir_ / "ssh-server-ed25519"; }
  std::string raw() const {
    std::ifstream in(file(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // The OpenSSH text inside the file, whichever form protection took here.
  std::string text() const {
    auto plain = unprotect_for_user(raw());
    return plain ? *plain : raw();
  }
  // Writes `content` as the key file: loading it fails with the fixed text and leaves it as it is.
  void expect_refused_and_kept(const std::string& content) {
    std::ofstream(file(), std::ios::binary | std::ios::trunc) << content;
    auto loaded = load_or_create_host_key(dir_);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().message,
              "The SSH server key file does not hold a valid OpenSSH private key.");
    EXPECT_EQ(raw(), content);
  }
  fs::path root_, dir_;
};

}  // namespace tw
