/*
 * Checks the generated asset tables. Keys must be strictly ascending and be either the index page
 * or under /assets/. Every file must read back, and at least one font must be present. The global
 * script hashes must match each script's SHA-256 in key order.
 */
#include "app/shell/embedded_assets.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <string>
#include <vector>

namespace tw::shell {
namespace {

std::string sha256_hash(const std::string& plain) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(plain.data()), plain.size(), digest);
  unsigned char encoded[64] = {};
  // EVP_EncodeBlock turns the 32-byte digest into 44 base64 characters with padding. Adding the
  // quotes and the sha256- prefix gives 53 characters, the length checked below.
  const int n = EVP_EncodeBlock(encoded, digest, SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(reinterpret_cast<char*>(encoded), n) + "'";
}

// The program's own tables, from the front end's build.
TEST(ProgramAssets, EveryFileReadsAndEveryScriptIsHashedInKeyOrder) {
  const runtime::EmbeddedAssets assets = program_assets();
  ASSERT_FALSE(assets.files.empty());
  ASSERT_NE(runtime::find_stored(assets, "/index.html"), nullptr);
  std::vector<std::string> expected_hashes;
  std::string previous;
  std::size_t fonts = 0;
  for (const runtime::EmbeddedFile& file : assets.files) {
    // Because previous starts empty and the comparison is strict, this checks both the ordering
    // and the absence of duplicate keys.
    EXPECT_LT(previous, std::string(file.key));
    previous = std::string(file.key);
    EXPECT_TRUE(file.key == "/index.html" || file.key.starts_with("/assets/")) << file.key;
    auto plain = read_asset(assets, file.key);
    ASSERT_TRUE(plain) << file.key;
    if (file.key.ends_with(".js")) expected_hashes.push_back(sha256_hash(*plain));
    if (file.key.ends_with(".woff2")) {
      ++fonts;
      // Fonts gain nothing from the compression, but are stored the same way.
      EXPECT_LE(file.stored.size(), plain->size() + 16) << file.key;
    }
  }
  EXPECT_GT(fonts, 0u);
  ASSERT_EQ(assets.global_script_hashes.size(), expected_hashes.size());
  for (std::size_t i = 0; i < expected_hashes.size(); ++i) {
    EXPECT_EQ(assets.global_script_hashes[i], expected_hashes[i]);
    EXPECT_EQ(assets.global_script_hashes[i].size(), 53u);
  }
  EXPECT_EQ(runtime::script_hashes_for_page(assets, "/index.html").size(), expected_hashes.size());
  EXPECT_NE(runtime::serve_asset(assets, "/")->body.find("<html"), std::string::npos);
}

}  // namespace
}  // namespace tw::shell
