#pragma once
// Control frame: a 4-byte big-endian length, then that many bytes of compact JSON.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/byte_stream.h"
#include "base/page_buffer.h"
#include "base/result.h"

namespace tw::protocol {

inline constexpr std::uint32_t MAX_CONTROL_REQUEST_BYTES = 4'194'304;
inline constexpr std::uint32_t MAX_CONTROL_RESPONSE_BYTES = 201'326'592;

// "failed to fill whole buffer" when the stream ends early.
Status read_exact(base::ByteStream& stream, char* data, std::size_t size);
// "failed to write whole buffer" when a write makes no progress.
Status write_all(base::ByteStream& stream, const char* data, std::size_t size);

// Checks 1 <= length <= limit before reading the body; `size_error` is the side's own text. The
// body's memory grows as its bytes arrive, never ahead of them to the announced length.
Result<std::string> read_control_frame(base::ByteStream& stream, std::uint32_t limit,
                                       std::string_view size_error);

// The same checks and reads, into a buffer of exactly the announced length whose memory comes
// with the bytes and goes back to the system with the buffer: a body held once, at its size.
Result<base::PageBuffer> read_control_frame_pages(base::ByteStream& stream, std::uint32_t limit,
                                                  std::string_view size_error);

// Refuses a body above `limit` with `too_long_error` before writing anything; then writes the
// header in full and the body in full.
Status write_control_frame(base::ByteStream& stream, std::string_view body, std::uint32_t limit,
                           std::string_view too_long_error);

}  // namespace tw::protocol
