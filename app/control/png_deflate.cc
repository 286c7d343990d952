/*
 * Wraps zlib's Adler-32 and CRC-32 for the PNG writer, feeding long inputs in kZlibPiece slices
 * since zlib's length types are 32 bits on Windows, and passes zlib's combine functions through so
 * checksums of separately encoded bands join into those of the whole stream.
 */
#include "app/control/png_deflate.h"

#include <zlib.h>

#include <algorithm>

namespace tw::control {

std::uint32_t adler32(const std::uint8_t* data, std::size_t size) {
  uLong sum = ::adler32(0L, Z_NULL, 0);
  // A size of zero skips the loop and returns zlib's starting value, 1 for Adler-32.
  for (std::size_t done = 0; done < size; done += kZlibPiece) {
    sum = ::adler32(sum, data + done, static_cast<uInt>(std::min(kZlibPiece, size - done)));
  }
  return static_cast<std::uint32_t>(sum);
}

std::uint32_t adler32_combine(std::uint32_t first, std::uint32_t second, std::size_t second_size) {
  return static_cast<std::uint32_t>(
      ::adler32_combine(first, second, static_cast<z_off_t>(second_size)));
}

std::uint32_t crc32(const std::uint8_t* data, std::size_t size) {
  uLong crc = ::crc32(0L, Z_NULL, 0);
  // Same slicing as adler32; zero bytes give a CRC of 0.
  for (std::size_t done = 0; done < size; done += kZlibPiece) {
    crc = ::crc32(crc, data + done, static_cast<uInt>(std::min(kZlibPiece, size - done)));
  }
  return static_cast<std::uint32_t>(crc);
}

std::uint32_t crc32_combine(std::uint32_t first, std::uint32_t second, std::size_t second_size) {
  return static_cast<std::uint32_t>(
      ::crc32_combine(first, second, static_cast<z_off_t>(second_size)));
}

}  // namespace tw::control
