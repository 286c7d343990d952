#include "app/control/png.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "app/control/png_deflate.h"

namespace tw::control {

namespace {

constexpr std::size_t kBytesPerPixel = 4;
constexpr std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
// Signature, IHDR chunk, IDAT length and type; then the data, its CRC and the IEND chunk.
constexpr std::size_t kHeadBytes = 8 + 25 + 8;
constexpr std::size_t kTailBytes = 4 + 12;

enum Filter : std::uint8_t { kNone, kSub, kUp, kAverage, kPaeth, kFilterCount };

void put_u32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

// Writes length, type and CRC around `size` data bytes already at p + 8.
void seal_chunk(std::uint8_t* p, const char* type, std::size_t size) {
  put_u32(p, static_cast<std::uint32_t>(size));
  std::memcpy(p + 4, type, 4);
  put_u32(p + 8 + size, crc32(p + 4, size + 4));
}

using U32x4 = std::uint32_t __attribute__((vector_size(16)));

// Blue and red swap places; the unused fourth byte becomes an opaque alpha.
void bgrx_to_rgba(std::uint8_t* row, std::size_t pixels) {
  std::size_t i = 0;
  for (; i + 4 <= pixels; i += 4, row += 16) {
    U32x4 p;
    std::memcpy(&p, row, sizeof p);
    p = ((p >> 16) & 0xFF) | (p & 0xFF00) | ((p & 0xFF) << 16) | 0xFF000000u;
    std::memcpy(row, &p, sizeof p);
  }
  for (; i < pixels; ++i, row += 4) {
    const std::uint8_t blue = row[0];
    row[0] = row[2];
    row[2] = blue;
    row[3] = 255;
  }
}

// 16 bytes at a time through GCC/Clang vector types: at -O2 the compiler leaves these loops
// scalar, and they are most of the encoder's time outside deflate.
using U8x16 = std::uint8_t __attribute__((vector_size(16)));
using M8x16 = std::int8_t __attribute__((vector_size(16)));  // comparison results
using U16x16 = std::uint16_t __attribute__((vector_size(32)));
constexpr std::size_t kLanes = 16;

inline U8x16 load(const std::uint8_t* p) {
  U8x16 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline void store(std::uint8_t* p, U8x16 v) {
  std::memcpy(p, &v, sizeof v);
}

inline int paeth(int a, int b, int c) {
  const int pa = std::abs(b - c);
  const int pb = std::abs(a - c);
  const int pc = std::abs(a + b - 2 * c);
  if (pa <= pb && pa <= pc) return a;
  return pb <= pc ? b : c;
}

inline U8x16 as_bytes(M8x16 mask) {
  return std::bit_cast<U8x16>(mask);
}

inline U8x16 distance(U8x16 x, U8x16 y) {
  return (x > y ? x : y) - (x > y ? y : x);
}

// In bytes with masks instead of branches, so that plain SSE2 does it lane-parallel.
// |a + b - 2c| only has to be compared with |b - c| and |a - c|, so saturating it at 255 is safe.
inline U8x16 paeth(U8x16 a, U8x16 b, U8x16 c) {
  const U8x16 pa = distance(b, c);
  const U8x16 pb = distance(a, c);
  const U8x16 sum = pa + pb;
  const U8x16 same_side = ~as_bytes((b < c) ^ (a < c));
  const U8x16 pc = ((sum | as_bytes(sum < pa)) & same_side) | (distance(pa, pb) & ~same_side);
  const U8x16 take_a = as_bytes((pa <= pb) & (pa <= pc));
  const U8x16 take_b = ~take_a & as_bytes(pb <= pc);
  return (a & take_a) | (b & take_b) | (c & ~(take_a | take_b));
}

// The sum of the bytes read as signed values, the usual estimate of how well a row deflates.
std::uint32_t cost(const std::uint8_t* bytes, std::size_t n) {
  std::uint32_t sum = 0;
  std::size_t i = 0;
  while (i + kLanes <= n) {
    // 16-bit lanes hold 256 steps of at most 128 each.
    U16x16 lanes = {};
    for (int step = 0; step < 256 && i + kLanes <= n; ++step, i += kLanes) {
      const U8x16 v = load(bytes + i);
      const U8x16 negated = -v;
      lanes += __builtin_convertvector(v < negated ? v : negated, U16x16);
    }
    for (std::size_t k = 0; k < kLanes; ++k) sum += lanes[k];
  }
  for (; i < n; ++i) {
    const int v = static_cast<std::int8_t>(bytes[i]);
    sum += static_cast<std::uint32_t>(v < 0 ? -v : v);
  }
  return sum;
}

// Fills the candidate rows for `row` above `prev` and returns the cheapest filter.
Filter choose_filter(const std::uint8_t* row, const std::uint8_t* prev, std::size_t n,
                     std::uint8_t* const out[kFilterCount]) {
  constexpr std::size_t bpp = kBytesPerPixel;
  std::uint8_t* sub = out[kSub];
  std::uint8_t* up = out[kUp];
  std::uint8_t* avg = out[kAverage];
  std::uint8_t* pae = out[kPaeth];
  // The first pixel has no left neighbour.
  for (std::size_t i = 0; i < bpp; ++i) {
    sub[i] = row[i];
    up[i] = static_cast<std::uint8_t>(row[i] - prev[i]);
    avg[i] = static_cast<std::uint8_t>(row[i] - (prev[i] >> 1));
    pae[i] = static_cast<std::uint8_t>(row[i] - prev[i]);
  }
  std::size_t i = bpp;
  for (; i + kLanes <= n; i += kLanes) {
    const U8x16 x = load(row + i);
    const U8x16 a = load(row + i - bpp);
    const U8x16 b = load(prev + i);
    const U8x16 c = load(prev + i - bpp);
    store(sub + i, x - a);
    store(up + i, x - b);
    store(avg + i, x - ((a & b) + ((a ^ b) >> 1)));
    store(pae + i, x - paeth(a, b, c));
  }
  for (; i < n; ++i) {
    const int a = row[i - bpp], b = prev[i], c = prev[i - bpp];
    sub[i] = static_cast<std::uint8_t>(row[i] - a);
    up[i] = static_cast<std::uint8_t>(row[i] - b);
    avg[i] = static_cast<std::uint8_t>(row[i] - ((a + b) >> 1));
    pae[i] = static_cast<std::uint8_t>(row[i] - paeth(a, b, c));
  }

  Filter best = kNone;
  std::uint32_t best_cost = cost(row, n);
  for (int f = kSub; f < kFilterCount; ++f) {
    const std::uint32_t c = cost(out[f], n);
    if (c < best_cost) {
      best_cost = c;
      best = static_cast<Filter>(f);
    }
  }
  return best;
}

}  // namespace

ByteBuffer allocate_zeroed(std::size_t size) {
  ByteBuffer buffer;
  buffer.data.reset(static_cast<std::uint8_t*>(std::calloc(size == 0 ? 1 : size, 1)));
  if (buffer.data) buffer.size = size;
  return buffer;
}

std::size_t png_work_buffer_size(std::uint32_t width, std::uint32_t height) {
  const std::uint64_t bytes = (std::uint64_t{width} * kBytesPerPixel + 1) * height;
  if (bytes > std::numeric_limits<std::size_t>::max()) return 0;
  return static_cast<std::size_t>(bytes);
}

namespace {

// A run of rows, filtered and deflated by one of a few threads.
struct Band {
  std::uint32_t first = 0;
  std::uint32_t rows = 0;
  ByteBuffer deflated;
  std::uint32_t adler = 0;  // of its filtered rows
  std::uint32_t crc = 0;    // of its deflated run
  std::optional<std::string> error;
};

// `filtered` is the calling thread's buffer for the band's filtered rows, kept from one band to
// its next, so they are still in the cache when deflate reads them.
void encode_band(const std::uint8_t* pixels, std::uint32_t width, Band& band, bool last,
                 ByteBuffer& filtered) {
  const std::size_t stride = std::size_t{width} * kBytesPerPixel;
  const std::size_t size = (stride + 1) * band.rows;
  if (filtered.size < size) {
    filtered.data.reset(static_cast<std::uint8_t*>(std::malloc(size)));
    filtered.size = filtered.data ? size : 0;
    if (!filtered.data) {
      band.error = "Could not allocate the PNG filter rows";
      return;
    }
  }
  // Candidate rows, then this row and the one above in RGBA; the one above the first is zero.
  ByteBuffer scratch = allocate_zeroed(stride * (kFilterCount + 2));
  if (!scratch.data) {
    band.error = "Could not allocate the PNG filter rows";
    return;
  }
  std::uint8_t* candidates[kFilterCount];
  for (int f = 0; f < kFilterCount; ++f) candidates[f] = scratch.data.get() + stride * f;
  std::uint8_t* row = scratch.data.get() + stride * kFilterCount;
  std::uint8_t* prev = row + stride;
  if (band.first > 0) {
    std::memcpy(prev, pixels + stride * (band.first - 1), stride);
    bgrx_to_rgba(prev, width);
  }
  std::uint8_t* const start = filtered.data.get();
  std::uint8_t* dst = start;
  for (std::uint32_t y = band.first; y < band.first + band.rows; ++y, dst += stride + 1) {
    std::memcpy(row, pixels + stride * y, stride);
    bgrx_to_rgba(row, width);
    const Filter filter = choose_filter(row, prev, stride, candidates);
    dst[0] = filter;
    std::memcpy(dst + 1, filter == kNone ? row : candidates[filter], stride);
    std::swap(row, prev);
  }
  scratch.data.reset();

  band.adler = adler32(start, size);
  const std::size_t bound = deflate_band_bound(size);
  band.deflated.data.reset(static_cast<std::uint8_t*>(std::malloc(bound)));
  if (!band.deflated.data) {
    band.error = "Could not allocate the PNG output buffer";
    return;
  }
  auto written = deflate_band(start, size, last, band.deflated.data.get(), bound);
  if (!written) {
    band.error = std::move(written.error().message);
    return;
  }
  band.deflated.size = *written;
  band.crc = crc32(band.deflated.data.get(), band.deflated.size);
}

}  // namespace

unsigned png_band_count(std::uint32_t width, std::uint32_t height) {
  // About a MiB of rows a band: each starts a fresh dictionary, which costs well under a
  // percent of size at that length, and its filtered rows stay in the cache for deflate.
  constexpr std::uint64_t kBandBytes = 1 << 20;
  constexpr std::uint64_t kMostBands = 256;
  const std::uint64_t bytes = std::uint64_t{width} * kBytesPerPixel * height;
  return static_cast<unsigned>(std::clamp<std::uint64_t>(bytes / kBandBytes, 1, kMostBands));
}

Result<ByteBuffer> encode_png_in_place(std::uint8_t* pixels, std::uint32_t width,
                                       std::uint32_t height) {
  return encode_png_bands(pixels, width, height, png_band_count(width, height));
}

Result<ByteBuffer> encode_png_bands(const std::uint8_t* pixels, std::uint32_t width,
                                    std::uint32_t height, unsigned band_count) {
  if (width == 0 || height == 0 || width > 0x7FFFFFFFu || height > 0x7FFFFFFFu) {
    return make_error("PNG images must be between 1 and 2147483647 pixels wide and high");
  }
  const std::size_t stride = std::size_t{width} * kBytesPerPixel;
  band_count = std::clamp(band_count, 1u, height);

  std::vector<Band> bands(band_count);
  std::uint32_t next = 0;
  for (unsigned i = 0; i < band_count; ++i) {
    bands[i].first = next;
    bands[i].rows = height / band_count + (i < height % band_count ? 1 : 0);
    next += bands[i].rows;
  }
  {
    // Threads take the next band until none is left; this thread is one of them, and carries
    // on alone when no other can be started.
    std::atomic<unsigned> next_band{0};
    auto work = [&] {
      ByteBuffer filtered;
      for (unsigned i; (i = next_band.fetch_add(1)) < band_count;) {
        encode_band(pixels, width, bands[i], i + 1 == band_count, filtered);
      }
    };
    constexpr unsigned kMostThreads = 8;
    const unsigned threads =
        std::min({band_count, kMostThreads, std::max(1u, std::thread::hardware_concurrency())});
    std::vector<std::jthread> helpers;
    for (unsigned t = 1; t < threads; ++t) {
      try {
        helpers.emplace_back(work);
      } catch (const std::system_error&) {
        break;
      }
    }
    work();
  }

  std::size_t deflated = 2 + 4;  // zlib header and Adler-32
  for (const Band& band : bands) {
    if (band.error) return make_error(*band.error);
    deflated += band.deflated.size;
  }
  if (deflated > 0x7FFFFFFFu) return make_error("PNG image data is too large for one chunk");

  ByteBuffer png;
  png.size = kHeadBytes + deflated + kTailBytes;
  png.data.reset(static_cast<std::uint8_t*>(std::malloc(png.size)));
  if (!png.data) return make_error("Could not allocate the PNG output buffer");
  std::uint8_t* out = png.data.get();
  std::memcpy(out, kSignature, sizeof kSignature);
  std::uint8_t* ihdr = out + 8;
  put_u32(ihdr + 8, width);
  put_u32(ihdr + 12, height);
  ihdr[16] = 8;  // bit depth
  ihdr[17] = 6;  // colour type RGBA
  ihdr[18] = 0;  // compression
  ihdr[19] = 0;  // filter method
  ihdr[20] = 0;  // no interlace
  seal_chunk(ihdr, "IHDR", 13);

  // IDAT: the zlib header (32 KiB window, default level), the bands' runs one after the other,
  // and the Adler-32 of all filtered rows; its CRC is joined from the bands' CRCs.
  std::uint8_t* idat = out + 33;
  put_u32(idat, static_cast<std::uint32_t>(deflated));
  std::memcpy(idat + 4, "IDAT", 4);
  idat[8] = 0x78;
  idat[9] = 0x9C;
  std::uint32_t crc = crc32(idat + 4, 6);
  std::uint32_t adler = adler32(nullptr, 0);
  std::uint8_t* p = idat + 10;
  for (const Band& band : bands) {
    std::memcpy(p, band.deflated.data.get(), band.deflated.size);
    p += band.deflated.size;
    crc = crc32_combine(crc, band.crc, band.deflated.size);
    adler = adler32_combine(adler, band.adler, (stride + 1) * band.rows);
  }
  put_u32(p, adler);
  crc = crc32_combine(crc, crc32(p, 4), 4);
  put_u32(p + 4, crc);
  seal_chunk(p + 8, "IEND", 0);
  return png;
}

}  // namespace tw::control
