#include <libdeflate.h>

#include <memory>

#include "app/control/png_deflate.h"

namespace tw::control {

namespace {

constexpr int kLevel = 6;

struct CompressorDeleter {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};

}  // namespace

std::size_t zlib_compress_bound(std::size_t size) {
  // libdeflate's bound does not depend on the compressor when given none.
  return libdeflate_zlib_compress_bound(nullptr, size);
}

Result<std::size_t> zlib_compress(const std::uint8_t* in, std::size_t size, std::uint8_t* out,
                                  std::size_t capacity) {
  std::unique_ptr<libdeflate_compressor, CompressorDeleter> compressor(
      libdeflate_alloc_compressor(kLevel));
  if (!compressor) return make_error("Could not allocate the PNG compressor");
  const std::size_t written = libdeflate_zlib_compress(compressor.get(), in, size, out, capacity);
  if (written == 0) return make_error("PNG compression failed");
  return written;
}

std::uint32_t crc32(const std::uint8_t* data, std::size_t size) {
  return libdeflate_crc32(0, data, size);
}

}  // namespace tw::control
