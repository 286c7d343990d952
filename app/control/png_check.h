#pragma once
// Test helpers: base64 into bytes and a PNG chunk walker, to check what the encoder and the
// capture replies produce.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/base64.h"

namespace tw::control::testing {

// The file's chunk list and header fields; nothing when the signature is wrong.
struct PngSummary {
  std::vector<std::string> chunks;  // chunk types in file order
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint8_t bit_depth = 0;
  std::uint8_t colour_type = 0;
  std::uint8_t interlace = 0;
};

inline std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         p[3];
}

inline std::optional<PngSummary> png_summary(const std::uint8_t* data, std::size_t size) {
  static constexpr std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (size < 8 || !std::equal(kSignature, kSignature + 8, data)) return std::nullopt;
  PngSummary out;
  for (std::size_t at = 8; at + 12 <= size;) {
    const std::uint32_t length = be32(data + at);
    out.chunks.emplace_back(reinterpret_cast<const char*>(data + at + 4), 4);
    if (out.chunks.back() == "IHDR" && length == 13 && at + 21 <= size) {
      out.width = be32(data + at + 8);
      out.height = be32(data + at + 12);
      out.bit_depth = data[at + 16];
      out.colour_type = data[at + 17];
      out.interlace = data[at + 20];
    }
    at += 12 + std::size_t{length};
  }
  return out;
}

inline std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  auto decoded = tw::base64_decode(text);
  if (!decoded) return std::nullopt;
  return std::vector<std::uint8_t>(decoded->begin(), decoded->end());
}

}  // namespace tw::control::testing
