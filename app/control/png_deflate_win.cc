#include <zlib.h>

#include <limits>

#include "app/control/png_deflate.h"

namespace tw::control {

namespace {

constexpr int kLevel = 6;

}  // namespace

std::size_t zlib_compress_bound(std::size_t size) {
  return compressBound(static_cast<uLong>(size));
}

Result<std::size_t> zlib_compress(const std::uint8_t* in, std::size_t size, std::uint8_t* out,
                                  std::size_t capacity) {
  // uLong is 32 bits on Windows; the largest capture is far below that.
  if (size > std::numeric_limits<uLong>::max() || capacity > std::numeric_limits<uLong>::max()) {
    return make_error("PNG image data is too large to compress");
  }
  uLongf written = static_cast<uLongf>(capacity);
  const int rc = compress2(out, &written, in, static_cast<uLong>(size), kLevel);
  if (rc == Z_MEM_ERROR) return make_error("Could not allocate the PNG compressor");
  if (rc != Z_OK) return make_error("PNG compression failed");
  return static_cast<std::size_t>(written);
}

std::uint32_t crc32(const std::uint8_t* data, std::size_t size) {
  uLong crc = ::crc32(0L, Z_NULL, 0);
  while (size > 0) {
    const uInt chunk = size > (1u << 30) ? (1u << 30) : static_cast<uInt>(size);
    crc = ::crc32(crc, data, chunk);
    data += chunk;
    size -= chunk;
  }
  return static_cast<std::uint32_t>(crc);
}

}  // namespace tw::control
