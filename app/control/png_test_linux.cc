#include "app/control/png.h"

#include <gtest/gtest.h>
#include <libdeflate.h>

#include <cstring>
#include <random>
#include <set>

#include "app/control/png_decode_check.h"
#include "app/control/png_deflate.h"
#include "base/base64.h"

namespace tw::control {
namespace {

using testing::base64_decode;
using testing::decode_png;

enum class Picture { kNoise, kGradient, kSolid };

std::vector<std::uint8_t> bgrx_picture(std::uint32_t w, std::uint32_t h, Picture kind) {
  std::vector<std::uint8_t> pixels(png_work_buffer_size(w, h));
  std::mt19937 random(w * 131 + h);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = pixels.data() + (std::size_t{y} * w + x) * 4;
      switch (kind) {
        case Picture::kNoise:
          for (int c = 0; c < 3; ++c) p[c] = static_cast<std::uint8_t>(random());
          break;
        case Picture::kGradient:
          p[0] = static_cast<std::uint8_t>(x);
          p[1] = static_cast<std::uint8_t>(y * 3);
          p[2] = static_cast<std::uint8_t>(x + y);
          break;
        case Picture::kSolid:
          p[0] = 10, p[1] = 20, p[2] = 30;
          break;
      }
      p[3] = static_cast<std::uint8_t>(random());  // must never reach the image
    }
  }
  return pixels;
}

// The filter type byte of every row, from the inflated IDAT data.
std::set<int> row_filters(const ByteBuffer& png, std::uint32_t w, std::uint32_t h) {
  const std::uint8_t* idat = png.data.get() + 33;
  const std::size_t length =
      (std::size_t{idat[0]} << 24) | (idat[1] << 16) | (idat[2] << 8) | idat[3];
  std::vector<std::uint8_t> raw((std::size_t{w} * 4 + 1) * h);
  libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  std::size_t got = 0;
  const auto rc = libdeflate_zlib_decompress(d, idat + 8, length, raw.data(), raw.size(), &got);
  libdeflate_free_decompressor(d);
  EXPECT_EQ(rc, LIBDEFLATE_SUCCESS);
  std::set<int> filters;
  for (std::uint32_t y = 0; y < h; ++y) filters.insert(raw[(std::size_t{w} * 4 + 1) * y]);
  return filters;
}

TEST(Png, DecodesToTheSameOpaquePixels) {
  struct Case {
    std::uint32_t w, h;
    Picture kind;
  };
  const Case cases[] = {{1, 1, Picture::kNoise},       {3, 2, Picture::kNoise},
                        {1000, 1, Picture::kGradient}, {1, 300, Picture::kGradient},
                        {257, 64, Picture::kGradient}, {64, 64, Picture::kNoise},
                        {33, 7, Picture::kSolid},      {640, 301, Picture::kNoise}};
  std::set<int> filters_used;
  // One band, and several joined into one stream, also where rows do not split evenly and where
  // there are more bands asked for than rows.
  for (const unsigned bands : {1u, 3u, 8u})
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h << " in " << bands << " bands");
      std::vector<std::uint8_t> pixels = bgrx_picture(c.w, c.h, c.kind);
      const std::vector<std::uint8_t> original = pixels;
      auto png = encode_png_bands(pixels.data(), c.w, c.h, bands);
      ASSERT_TRUE(png.ok()) << png.error().message;
      auto decoded = decode_png(png->data.get(), png->size);
      ASSERT_TRUE(decoded.has_value());
      EXPECT_EQ(decoded->chunks, (std::vector<std::string>{"IHDR", "IDAT", "IEND"}));
      EXPECT_EQ(decoded->bit_depth, 8);
      EXPECT_EQ(decoded->colour_type, 6);
      EXPECT_EQ(decoded->interlace, 0);
      ASSERT_EQ(decoded->width, c.w);
      ASSERT_EQ(decoded->height, c.h);
      // zlib header of the default level (FLEVEL 2), which level 6 writes.
      EXPECT_EQ(png->data[41], 0x78);
      EXPECT_EQ(png->data[42], 0x9C);
      filters_used.merge(row_filters(*png, c.w, c.h));
      for (std::size_t i = 0; i < std::size_t{c.w} * c.h; ++i) {
        const std::uint8_t* in = original.data() + i * 4;
        const std::uint8_t* out = decoded->rgba.data() + i * 4;
        ASSERT_EQ(out[0], in[2]) << "pixel " << i;
        ASSERT_EQ(out[1], in[1]) << "pixel " << i;
        ASSERT_EQ(out[2], in[0]) << "pixel " << i;
        ASSERT_EQ(out[3], 255) << "pixel " << i;
      }
    }
  // Every filter was checked against an independent decoder.
  EXPECT_EQ(filters_used, (std::set<int>{0, 1, 2, 3, 4}));
}

// Bands whose runs end anywhere in a byte, in one or many blocks, stored or compressed, must
// join into one stream that inflates to the bands in order.
TEST(PngDeflate, BandsJoinIntoOneStream) {
  std::mt19937 random(5);
  std::vector<std::vector<std::uint8_t>> bands;
  for (std::size_t size : {1u, 2u, 7u, 500u, 1500u, 4099u, 70'000u, 400'000u}) {
    for (int kind = 0; kind < 3; ++kind) {
      std::vector<std::uint8_t> band(size);
      for (std::size_t i = 0; i < size; ++i) {
        band[i] = kind == 0   ? static_cast<std::uint8_t>(random())  // stored
                  : kind == 1 ? static_cast<std::uint8_t>(i * 7 % 13 + (i % 5 ? 3 : 0))
                              : static_cast<std::uint8_t>(random() % 4);
      }
      bands.push_back(std::move(band));
    }
  }
  std::vector<std::uint8_t> joined, expected;
  for (std::size_t b = 0; b < bands.size(); ++b) {
    const auto& band = bands[b];
    const std::size_t at = joined.size();
    joined.resize(at + deflate_band_bound(band.size()));
    auto written = deflate_band(band.data(), band.size(), b + 1 == bands.size(), joined.data() + at,
                                deflate_band_bound(band.size()));
    ASSERT_TRUE(written.ok()) << written.error().message;
    joined.resize(at + *written);
    expected.insert(expected.end(), band.begin(), band.end());
  }
  std::vector<std::uint8_t> back(expected.size());
  libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  std::size_t in_used = 0, out_got = 0;
  const auto rc = libdeflate_deflate_decompress_ex(d, joined.data(), joined.size(), back.data(),
                                                   back.size(), &in_used, &out_got);
  libdeflate_free_decompressor(d);
  ASSERT_EQ(rc, LIBDEFLATE_SUCCESS);
  EXPECT_EQ(in_used, joined.size());
  EXPECT_EQ(out_got, expected.size());
  EXPECT_TRUE(back == expected);
}

TEST(Png, ChoosesAFilterPerRow) {
  // A smooth picture is cheaper with prediction than raw; the first row has nothing above it.
  std::vector<std::uint8_t> pixels = bgrx_picture(200, 50, Picture::kGradient);
  auto png = encode_png_in_place(pixels.data(), 200, 50);
  ASSERT_TRUE(png.ok());
  const std::set<int> filters = row_filters(*png, 200, 50);
  EXPECT_FALSE(filters.contains(0));
  EXPECT_GT(filters.size(), 1u);
}

TEST(Png, RefusesAnEmptyImage) {
  std::uint8_t pixel[8] = {};
  for (auto [w, h] : {std::pair{0u, 1u}, std::pair{1u, 0u}, std::pair{0x80000000u, 1u}}) {
    EXPECT_FALSE(encode_png_in_place(pixel, w, h).ok());
  }
}

TEST(Base64, EncodesWithPaddingAndNoBreaks) {
  const struct {
    std::string in, out;
  } cases[] = {{"", ""},
               {"f", "Zg=="},
               {"fo", "Zm8="},
               {"foo", "Zm9v"},
               {"foob", "Zm9vYg=="},
               {"\xfb\xff\xbf", "+/+/"},
               {std::string(100, 'x'), std::string()}};
  for (const auto& c : cases) {
    std::string text = "prefix:";
    base64_append(reinterpret_cast<const std::uint8_t*>(c.in.data()), c.in.size(), text);
    EXPECT_EQ(text.size(), 7 + base64_encoded_size(c.in.size()));
    if (!c.out.empty() || c.in.empty()) {
      EXPECT_EQ(text, "prefix:" + c.out);
    }
    EXPECT_EQ(text.find('\n'), std::string::npos);
    auto back = base64_decode(std::string_view(text).substr(7));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(std::string(back->begin(), back->end()), c.in);
  }
}

}  // namespace
}  // namespace tw::control
