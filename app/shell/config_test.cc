/*
 * Tests the context builder against fixed settings and against the build's own settings, and tests
 * the semantic version parser. The first test checks every config and package value, the main
 * window's fields and a few icon bytes. The second test depends on the values the real build was
 * configured with.
 */
#include "app/shell/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tw::shell {
namespace {

// Only the identifier varies between calls; the key has the 152-character length that the build's
// own key is checked for below.
BuildSettings settings(std::string identifier) {
  return {std::move(identifier), "https://service.example", "https://site.example",
          "https://service.example/vorra/updater", std::string(152, 'A')};
}

TEST(Configuration, TheContextCarriesTheCompiledInValues) {
  auto built =
      build_app_context(runtime::EmbeddedAssets{}, settings("com.tesselwick.vorra"), "0.3.26");
  ASSERT_TRUE(built.ok());
  const runtime::AppContext& c = *built;
  EXPECT_EQ(c.config.identifier, "com.tesselwick.vorra");
  EXPECT_EQ(c.config.product_name, "Tesselwick");
  EXPECT_EQ(c.config.version, "0.3.26");
  EXPECT_FALSE(is_development(c.config));
  EXPECT_FALSE(c.config.csp.has_value());
  EXPECT_EQ(c.config.dev_url, "http://localhost:1420");
  EXPECT_EQ(c.package.name, "Tesselwick");
  EXPECT_EQ(c.package.version, (runtime::SemVer{0, 3, 26}));
  EXPECT_EQ(c.package.authors, "");
  EXPECT_EQ(c.package.description, "Tesselwick native application");
  EXPECT_EQ(c.package.program_name, "tesselwick_app");
  // Comparing the dump checks both the updater contents and their key order.
  EXPECT_EQ(c.config.plugins.dump(),
            R"({"updater":{"endpoints":["https://service.example/vorra/updater"],"pubkey":")" +
                std::string(152, 'A') + R"(","windows":{"installMode":"quiet"}}})");

  ASSERT_EQ(c.config.windows.size(), 1u);
  const runtime::WindowConfig& w = c.config.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_TRUE(w.create);
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.title, "Tesselwick");
  EXPECT_EQ(w.width, 960);
  EXPECT_EQ(w.height, 680);
  EXPECT_EQ(w.min_width, 760);
  EXPECT_EQ(w.min_height, 560);
  EXPECT_TRUE(w.center);
  EXPECT_TRUE(w.visible);
  EXPECT_TRUE(w.focus);
  EXPECT_TRUE(w.decorations);
  // main_window does not set resizable or always_on_top, so these checks cover WindowConfig's
  // defaults.
  EXPECT_TRUE(w.resizable);
  EXPECT_FALSE(w.drag_drop_enabled);
  EXPECT_FALSE(w.use_https_scheme);
  EXPECT_FALSE(w.incognito);
  EXPECT_FALSE(w.zoom_hotkeys_enabled);
  EXPECT_FALSE(w.browser_extensions_enabled);
  EXPECT_FALSE(w.javascript_disabled);
  EXPECT_TRUE(w.general_autofill_enabled);
  EXPECT_FALSE(w.always_on_top);

  EXPECT_EQ(c.default_window_icon.width, 32u);
  EXPECT_EQ(c.default_window_icon.height, 32u);
  // 32 by 32 pixels at 4 bytes each gives 4096 bytes, and byte 3 of a pixel is its alpha.
  ASSERT_EQ(c.default_window_icon.pixels.size(), 4096u);
  EXPECT_EQ(c.default_window_icon.pixels[3], 0);  // a transparent margin
  // (16 × 32 + 3) × 4 = 2060, the first byte of the pixel in row 16, column 3.
  const std::size_t edge = (16 * 32 + 3) * 4;     // near-white paper inside the square
  EXPECT_GE(c.default_window_icon.pixels[edge], 230);
  EXPECT_EQ(c.default_window_icon.pixels[edge + 3], 255);

  auto development =
      build_app_context(runtime::EmbeddedAssets{}, settings("local.tesselwick.vorra"), "0.3.26");
  EXPECT_TRUE(is_development(development->config));
}

// Passes only for a build configured with one of the two identifiers, an https update endpoint
// ending in the updater path, and a 152-character key.
TEST(Configuration, TheBuildsSettingsAreTheCacheValues) {
  const BuildSettings& s = build_settings();
  EXPECT_THAT(s.identifier, ::testing::AnyOf("com.tesselwick.vorra", "local.tesselwick.vorra"));
  EXPECT_THAT(s.update_endpoint, ::testing::StartsWith("https://"));
  EXPECT_THAT(s.update_endpoint, ::testing::EndsWith("/vorra/updater"));
  EXPECT_EQ(s.updater_public_key.size(), 152u);
  EXPECT_THAT(s.site_address, ::testing::StartsWith("https://"));
}

TEST(Configuration, SemanticVersions) {
  // A valid version has exactly three numeric parts, none empty, signed, or with a leading zero
  // such as "03".
  const std::pair<const char*, std::optional<runtime::SemVer>> cases[] = {
      {"0.3.26", runtime::SemVer{0, 3, 26}},
      {"10.0.1", runtime::SemVer{10, 0, 1}},
      {"0.3", std::nullopt},
      {"0.3.26.1", std::nullopt},
      {"0.03.1", std::nullopt},
      {"a.b.c", std::nullopt},
      {"0.3.-1", std::nullopt},
      {"", std::nullopt},
      {"0..1", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    auto parsed = runtime::parse_semver(text);
    EXPECT_EQ(parsed.ok(), expected.has_value());
    if (parsed.ok() && expected) {
      EXPECT_EQ(*parsed, *expected);
    }
  }
  // An unparsable version is a failure of the context builder.
  EXPECT_FALSE(
      build_app_context(runtime::EmbeddedAssets{}, settings("com.tesselwick.vorra"), "x").ok());
}

}  // namespace
}  // namespace tw::shell
