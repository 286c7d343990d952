#pragma once
// The deflate underneath the PNG writer: libdeflate on Linux, zlib on Windows (no MinGW build of
// libdeflate exists here). Both write a zlib stream at level 6.

#include <cstddef>
#include <cstdint>

#include "base/result.h"

namespace tw::control {

// The largest zlib stream `zlib_compress` can write for `size` input bytes.
std::size_t zlib_compress_bound(std::size_t size);

// Compresses `in` into `out` (at least zlib_compress_bound bytes); the bytes written.
Result<std::size_t> zlib_compress(const std::uint8_t* in, std::size_t size, std::uint8_t* out,
                                  std::size_t capacity);

// The CRC-32 of PNG chunks (and zlib's crc32).
std::uint32_t crc32(const std::uint8_t* data, std::size_t size);

}  // namespace tw::control
