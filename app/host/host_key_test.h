#pragma once
// A temporary application data folder for the host key tests.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "app/platform/data_protection.h"

namespace tw::host {

namespace fs = std::filesystem;

class HostKey : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device random;
    root_ = fs::temp_directory_path() / ("tw-hostkey-" + std::to_string(random()));
    fs::create_directories(root_);
    dir_ = root_ / "app" / "data";
  }
  void TearDown() override { fs::remove_all(root_); }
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
  fs::path root_, dir_;
};

}  // namespace tw::host
