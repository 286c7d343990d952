#pragma once
// Test helper: decodes a PNG with libpng, an implementation independent of ours. libpng is
// loaded at run time, so the test build needs no link line of its own for it.

#include <dlfcn.h>
#include <png.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "app/control/png_check.h"

namespace tw::control::testing {

struct DecodedPng : PngSummary {
  std::vector<std::uint8_t> rgba;

  const std::uint8_t* pixel(std::uint32_t x, std::uint32_t y) const {
    return rgba.data() + (std::size_t{y} * width + x) * 4;
  }
};

struct LibPng {
  decltype(&png_image_begin_read_from_memory) begin_read = nullptr;
  decltype(&png_image_finish_read) finish_read = nullptr;
  decltype(&png_image_free) free_image = nullptr;

  static const LibPng& get() {
    static const LibPng lib = [] {
      LibPng l;
      if (void* so = dlopen("libpng16.so.16", RTLD_NOW | RTLD_LOCAL)) {
        l.begin_read =
            reinterpret_cast<decltype(l.begin_read)>(dlsym(so, "png_image_begin_read_from_memory"));
        l.finish_read =
            reinterpret_cast<decltype(l.finish_read)>(dlsym(so, "png_image_finish_read"));
        l.free_image = reinterpret_cast<decltype(l.free_image)>(dlsym(so, "png_image_free"));
      }
      return l;
    }();
    return lib;
  }
};

// Nothing when the file is not a PNG that libpng reads as 8-bit RGBA without complaint.
inline std::optional<DecodedPng> decode_png(const std::uint8_t* data, std::size_t size) {
  const LibPng& lib = LibPng::get();
  auto summary = png_summary(data, size);
  if (!summary || lib.begin_read == nullptr || lib.finish_read == nullptr) return std::nullopt;
  DecodedPng out;
  static_cast<PngSummary&>(out) = *summary;
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!lib.begin_read(&image, data, size)) return std::nullopt;
  image.format = PNG_FORMAT_RGBA;
  if (image.width != out.width || image.height != out.height) {
    lib.free_image(&image);
    return std::nullopt;
  }
  out.rgba.resize(PNG_IMAGE_SIZE(image));
  // The flags also report warnings, such as a CRC that does not match.
  if (!lib.finish_read(&image, nullptr, out.rgba.data(), 0, nullptr) || image.warning_or_error) {
    lib.free_image(&image);
    return std::nullopt;
  }
  return out;
}

}  // namespace tw::control::testing
