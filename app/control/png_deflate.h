#pragma once
// The deflate underneath the PNG writer, level 6: libdeflate on Linux, zlib on Windows (no MinGW
// build of libdeflate exists here). Row bands are compressed apart, each on its own thread; their
// raw deflate runs and checksums join into one zlib stream.

#include <cstddef>
#include <cstdint>

#include "base/result.h"

namespace tw::control {

// uInt and uLong are 32 bits on Windows: data goes to zlib in pieces of at most this much.
inline constexpr std::size_t kZlibPiece = std::size_t{1} << 30;

// The largest run `deflate_band` can write for `size` input bytes.
std::size_t deflate_band_bound(std::size_t size);

// Raw deflate of `in` into `out` (at least deflate_band_bound bytes); the bytes written. A band
// that is not `last` ends on a byte boundary without the final-block mark, so the next band's
// run can follow it directly.
Result<std::size_t> deflate_band(const std::uint8_t* in, std::size_t size, bool last,
                                 std::uint8_t* out, std::size_t capacity);

std::uint32_t adler32(const std::uint8_t* data, std::size_t size);
// The Adler-32 of two pieces in a row, the second `second_size` bytes long (below 2 GiB).
std::uint32_t adler32_combine(std::uint32_t first, std::uint32_t second, std::size_t second_size);

// The CRC-32 of PNG chunks, and the same joining.
std::uint32_t crc32(const std::uint8_t* data, std::size_t size);
std::uint32_t crc32_combine(std::uint32_t first, std::uint32_t second, std::size_t second_size);

}  // namespace tw::control
