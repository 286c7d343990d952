#pragma once
// PNG writer for screen captures: 8-bit RGBA (colour type 6), no interlace, one IDAT chunk of
// zlib data at level 6 (bands of rows deflated in parallel), rows filtered adaptively (per row, the
// filter with the smallest sum of absolute values), no ancillary chunks.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "base/result.h"

namespace tw::control {

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};

// malloc-backed bytes: large zero-filled buffers come from calloc without a separate clearing
// pass, and an oversized result can be shrunk in place.
struct ByteBuffer {
  std::unique_ptr<std::uint8_t[], FreeDeleter> data;
  std::size_t size = 0;
};

// Zero-filled, or an empty buffer when the memory is not there.
ByteBuffer allocate_zeroed(std::size_t size);

// Bytes a width x height BGRX capture buffer needs so that `encode_png_in_place` can work in it:
// four bytes a pixel plus one byte a row for the filter types. 0 when it does not fit size_t.
std::size_t png_work_buffer_size(std::uint32_t width, std::uint32_t height);

// Encodes `pixels` (rows top-down, blue, green, red and an unused byte per pixel, in a buffer of
// at least png_work_buffer_size bytes) as an opaque RGBA PNG, in png_band_count bands.
Result<ByteBuffer> encode_png_in_place(std::uint8_t* pixels, std::uint32_t width,
                                       std::uint32_t height);

// The same in `bands` runs of rows (at most one a row), filtered and deflated by a few threads
// at once; the IDAT holds one zlib stream whatever the count. `pixels` is only read.
Result<ByteBuffer> encode_png_bands(const std::uint8_t* pixels, std::uint32_t width,
                                    std::uint32_t height, unsigned bands);

// The bands worth using for a capture of this size on this machine.
unsigned png_band_count(std::uint32_t width, std::uint32_t height);

}  // namespace tw::control
