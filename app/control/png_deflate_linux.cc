// The deflate of a band with libdeflate, which is several times faster than zlib at the same
// level but always ends its output with a final block. For a band that is not the last, zlib's
// inflate walks the output block by block (Z_BLOCK) to find where the final block's header
// starts; that bit is cleared, and an empty stored block brings the run to a byte boundary.
#include <libdeflate.h>
#include <zlib.h>

#include <array>
#include <memory>
#include <optional>

#include "app/control/png_deflate.h"

namespace tw::control {

namespace {

constexpr int kLevel = 6;
// Room for the zero byte and the empty stored block a joined band may need.
constexpr std::size_t kJoinBytes = 5;

struct CompressorDeleter {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};

struct BitPosition {
  std::size_t byte = 0;
  unsigned bit = 0;
};

// Where the final block's header starts in `data`, and how many bits of its last byte are
// unused; nothing when `data` is not one whole deflate stream.
struct StreamEnd {
  BitPosition final_header;
  unsigned unused_bits = 0;
};
std::optional<StreamEnd> find_stream_end(std::uint8_t* data, std::size_t size) {
  z_stream z{};
  if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return std::nullopt;
  std::array<std::uint8_t, 65'536> junk;
  z.next_in = data;
  z.avail_in = static_cast<uInt>(size);
  BitPosition header;  // the first block's starts the stream
  std::optional<StreamEnd> end;
  for (;;) {
    z.next_out = junk.data();
    z.avail_out = static_cast<uInt>(junk.size());
    const int rc = inflate(&z, Z_BLOCK);
    if (rc != Z_OK) break;
    // At the end of a block: the final one ends the walk (the unused bits are only told here;
    // past it inflate drops them), after any other the next header follows.
    if ((z.data_type & 128) != 0) {
      const unsigned unused = static_cast<unsigned>(z.data_type & 7);
      if ((z.data_type & 64) != 0) {
        end = StreamEnd{header, unused};
        break;
      }
      const auto consumed = static_cast<std::size_t>(z.next_in - data);
      header = unused != 0 ? BitPosition{consumed - 1, 8 - unused} : BitPosition{consumed, 0};
    }
  }
  inflateEnd(&z);
  if (end && z.next_in != data + size) end.reset();
  return end;
}

}  // namespace

std::size_t deflate_band_bound(std::size_t size) {
  return libdeflate_deflate_compress_bound(nullptr, size) + kJoinBytes;
}

Result<std::size_t> deflate_band(const std::uint8_t* in, std::size_t size, bool last,
                                 std::uint8_t* out, std::size_t capacity) {
  if (capacity < kJoinBytes || size >= (std::size_t{1} << 30)) {
    return make_error("PNG compression failed");
  }
  std::unique_ptr<libdeflate_compressor, CompressorDeleter> compressor(
      libdeflate_alloc_compressor(kLevel));
  if (!compressor) return make_error("Could not allocate the PNG compressor");
  std::size_t written =
      libdeflate_deflate_compress(compressor.get(), in, size, out, capacity - kJoinBytes);
  if (written == 0) return make_error("PNG compression failed");
  if (last) return written;

  const auto end = find_stream_end(out, written);
  if (!end) return make_error("PNG compression failed");
  out[end->final_header.byte] &= static_cast<std::uint8_t>(~(1u << end->final_header.bit));
  // The unused bits are zero: with three or more of them they already read as the header of a
  // stored block; otherwise a zero byte completes it. Its empty length brings the byte boundary.
  if (end->unused_bits < 3) out[written++] = 0;
  const std::uint8_t empty_stored[] = {0x00, 0x00, 0xFF, 0xFF};
  for (std::uint8_t b : empty_stored) out[written++] = b;
  return written;
}

}  // namespace tw::control
