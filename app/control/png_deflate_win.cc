// The deflate of a band with zlib: a band that is not the last ends with a sync flush, which
// leaves it on a byte boundary with no final-block mark.
#include <zlib.h>

#include "app/control/png_deflate.h"

namespace tw::control {

namespace {

constexpr int kLevel = 6;

}  // namespace

std::size_t deflate_band_bound(std::size_t size) {
  // Stored blocks at worst (5 bytes for every 16 KiB) plus the flush marker and some slack.
  return size + (size / 16'384 + 1) * 5 + 64;
}

Result<std::size_t> deflate_band(const std::uint8_t* in, std::size_t size, bool last,
                                 std::uint8_t* out, std::size_t capacity) {
  // The largest capture is far below a piece.
  if (size >= kZlibPiece || capacity >= kZlibPiece)
    return make_error("PNG image data is too large");
  z_stream z{};
  if (deflateInit2(&z, kLevel, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return make_error("Could not allocate the PNG compressor");
  }
  z.next_in = const_cast<Bytef*>(in);
  z.avail_in = static_cast<uInt>(size);
  z.next_out = out;
  z.avail_out = static_cast<uInt>(capacity);
  // With room for the worst case one call does it all; a flush is complete when room is left.
  const int rc = deflate(&z, last ? Z_FINISH : Z_SYNC_FLUSH);
  const bool done = last ? rc == Z_STREAM_END : rc == Z_OK && z.avail_in == 0 && z.avail_out != 0;
  const std::size_t written = capacity - z.avail_out;
  deflateEnd(&z);
  if (!done) return make_error("PNG compression failed");
  return written;
}

}  // namespace tw::control
