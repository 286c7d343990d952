#pragma once
// Control frame: a 4-byte big-endian length, then that many bytes of compact JSON.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/byte_stream.h"
#include "base/page_buffer.h"
#include "base/result.h"
#include "protocol/json.h"

namespace tw::protocol {

inline constexpr std::uint32_t MAX_CONTROL_REQUEST_BYTES = 4'194'304;
inline constexpr std::uint32_t MAX_CONTROL_RESPONSE_BYTES = 201'326'592;
inline constexpr std::size_t kFrameHeaderBytes = 4;

// The header for any length, also one no reader accepts (tests send those on purpose).
std::string frame_header(std::uint32_t length);
// The length a header announces; `header` holds at least kFrameHeaderBytes.
std::uint32_t frame_length(std::string_view header);
// Header and body in one buffer, with no limit checked.
std::string frame(std::string_view body);

// A value as one frame, header and body in one buffer so that a frame the peer's socket takes
// goes out in one write. Refuses a body above `limit` with `too_long_error`.
Result<std::string> encode_json_frame(const Json& value, std::uint32_t limit,
                                      std::string_view too_long_error);

// What the bytes that have arrived so far hold, without waiting for more.
struct FrameScan {
  enum class State {
    kIncomplete,  // more is to come before the frame is whole
    kComplete,    // `body` is the whole body; bytes after it are not looked at
    kInvalid,     // the header announces 0 or more than the limit
  };
  State state = State::kIncomplete;
  std::string_view body;
};
FrameScan scan_control_frame(std::string_view arrived, std::uint32_t limit);

// Checks 1 <= length <= limit before reading the body; `size_error` is the side's own text. The
// body's memory grows as its bytes arrive, never ahead of them to the announced length.
Result<std::string> read_control_frame(ByteStream& stream, std::uint32_t limit,
                                       std::string_view size_error);

// The same checks and reads, into a buffer of exactly the announced length whose memory comes
// with the bytes and goes back to the system with the buffer: a body held once, at its size.
Result<PageBuffer> read_control_frame_pages(ByteStream& stream, std::uint32_t limit,
                                            std::string_view size_error);

// Refuses a body above `limit` with `too_long_error` before writing anything; then writes the
// header in full and the body in full.
Status write_control_frame(ByteStream& stream, std::string_view body, std::uint32_t limit,
                           std::string_view too_long_error);

}  // namespace tw::protocol
