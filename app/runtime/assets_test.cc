/*
 * Tests the asset lookup against a small table built at run time. Each file is compressed with the
 * brotli encoder and exposed through the same EmbeddedAssets views the program uses. The cases
 * cover the request-path fallbacks, percent decoding, and a file larger than one 16 KiB chunk.
 * They also cover streams that are damaged, cut short or followed by extra bytes, and the table of
 * extensions and types.
 */
#include "app/runtime/assets.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <set>

namespace tw::runtime {
namespace {

std::string brotli(const std::string& plain) {
  // The worst-case bound plus some slack sizes the buffer. Quality 9 and window 22 are only
  // encoder settings. On return, size holds the length actually written, which the resize keeps.
  std::size_t size = BrotliEncoderMaxCompressedSize(plain.size()) + 16;
  std::string out(size, '\0');
  EXPECT_TRUE(BrotliEncoderCompress(9, 22, BROTLI_MODE_GENERIC, plain.size(),
                                    reinterpret_cast<const std::uint8_t*>(plain.data()), &size,
                                    reinterpret_cast<std::uint8_t*>(out.data())));
  out.resize(size);
  return out;
}

// A small table of the same shape as the program's.
class AssetTable {
 public:
  AssetTable(std::vector<std::pair<std::string, std::string>> plain_files) {
    // Sorting by key meets find_stored's ordering rule.
    std::sort(plain_files.begin(), plain_files.end());
    for (auto& [key, plain] : plain_files) {
      keys_.push_back(key);
      stored_.push_back(brotli(plain));
    }
  }
  void damage(const std::string& key, std::string stored) {
    for (std::size_t i = 0; i < keys_.size(); ++i) {
      if (keys_[i] == key) stored_[i] = std::move(stored);
    }
  }
  // The returned views point into keys_ and stored_ and are rebuilt on every call. After damage,
  // call assets() again. The views last only as long as the table does.
  EmbeddedAssets assets() {
    files_.clear();
    for (std::size_t i = 0; i < keys_.size(); ++i) files_.push_back({keys_[i], stored_[i]});
    return EmbeddedAssets{files_, {}};
  }

 private:
  std::vector<std::string> keys_;
  std::vector<std::string> stored_;
  std::vector<EmbeddedFile> files_;
};

const std::string kPage(5000, 'p');

AssetTable sample_table() {
  // The 63057-byte stylesheet decompresses over several chunks and the 5000-byte page in one; "/a
  // b.js" can be reached only through percent decoding.
  return AssetTable({{"/index.html", kPage},
                     {"/assets/root-RfRiC_c_.css", std::string(63057, 'c')},
                     {"/assets/root-Dzlx7eUU.js", "export {};"},
                     {"/about.html", "about page"},
                     {"/docs/index.html", "docs index"},
                     {"/a b.js", "spaced"}});
}

TEST(AssetLookup, FollowsTheRequestPathRules) {
  AssetTable table = sample_table();
  const EmbeddedAssets assets = table.assets();
  struct Case {
    std::string request;
    std::string key;
    std::string mime;
  };
  // "/settings/account" and "/assets/missing-00000000.js" show that unknown paths get the root
  // page instead of an error. "/%zz" keeps its invalid escape and also falls back.
  const Case cases[] = {
      {"/", "/index.html", "text/html"},
      {"", "/index.html", "text/html"},
      {"/index.html", "/index.html", "text/html"},
      {"/index.html/", "/index.html", "text/html"},
      {"/assets/root-RfRiC_c_.css", "/assets/root-RfRiC_c_.css", "text/css"},
      {"/assets/root-Dzlx7eUU.js", "/assets/root-Dzlx7eUU.js", "text/javascript"},
      {"/about", "/about.html", "text/html"},
      {"/docs", "/docs/index.html", "text/html"},
      {"/docs/", "/docs/index.html", "text/html"},
      {"/a%20b.js", "/a b.js", "text/javascript"},
      {"/settings/account", "/index.html", "text/html"},
      {"/assets/missing-00000000.js", "/index.html", "text/html"},
      {"//", "/index.html", "text/html"},
      {"/%zz", "/index.html", "text/html"},
  };
  for (const Case& c : cases) {
    auto served = serve_asset(assets, c.request);
    ASSERT_TRUE(served) << c.request;
    EXPECT_EQ(served->key, c.key) << c.request;
    EXPECT_EQ(served->mime_type, c.mime) << c.request;
  }
  EXPECT_EQ(serve_asset(assets, "/")->body, kPage);
  EXPECT_EQ(serve_asset(assets, "/index.html")->body.size(), 5000u);
  EXPECT_EQ(serve_asset(assets, "/assets/root-RfRiC_c_.css")->body.size(), 63057u);
}

TEST(AssetLookup, DamagedStreamsCountAsAbsent) {
  AssetTable table = sample_table();
  const std::string good = brotli("docs index");
  // Three ways to break a stream: bytes that do not form a valid stream, a valid stream missing
  // its last two bytes, and a valid stream followed by extra bytes.
  table.damage("/about.html", "\x1b\x03\x00\xf8garbage");
  table.damage("/docs/index.html", good.substr(0, good.size() - 2));  // ends early
  table.damage("/a b.js", good + "trailing");
  const EmbeddedAssets assets = table.assets();
  EXPECT_FALSE(read_asset(assets, "/about.html"));
  EXPECT_FALSE(read_asset(assets, "/docs/index.html"));
  EXPECT_FALSE(read_asset(assets, "/a b.js"));
  EXPECT_FALSE(read_asset(assets, "/nothing"));
  // The damaged pages fail every candidate until the last one, which is the root page.
  EXPECT_EQ(serve_asset(assets, "/about")->key, "/index.html");
  EXPECT_EQ(serve_asset(assets, "/docs")->key, "/index.html");

  // Once the root page is damaged too, nothing is left to fall back on, so the error shows with
  // the decoded path.
  table.damage("/index.html", "not brotli at all");
  const EmbeddedAssets broken = table.assets();
  auto missing = serve_asset(broken, "/settings/x%41");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "asset not found: settings/xA");
  EXPECT_EQ(serve_asset(broken, "/").error().message, "asset not found: index.html");
}

TEST(AssetLookup, ContentTypes) {
  EXPECT_EQ(mime_type_for("/index.html"), "text/html");
  EXPECT_EQ(mime_type_for("/assets/x.js"), "text/javascript");
  EXPECT_EQ(mime_type_for("/assets/x.css"), "text/css");
  EXPECT_EQ(mime_type_for("/assets/x.woff2"), "font/woff2");
  EXPECT_EQ(mime_type_for("/assets/x.svg"), "image/svg+xml");
  EXPECT_EQ(mime_type_for("/assets/x.bin"), "application/octet-stream");
}

}  // namespace
}  // namespace tw::runtime
