#pragma once
// Control frame: a 4-byte big-endian length, then that many bytes of compact JSON.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "protocol/result.h"

namespace tw::protocol {

inline constexpr std::uint32_t MAX_CONTROL_REQUEST_BYTES = 4'194'304;
inline constexpr std::uint32_t MAX_CONTROL_RESPONSE_BYTES = 201'326'592;
inline constexpr int CONTROL_PROTOCOL_VERSION = 1;
inline constexpr std::string_view kProductVersion = "0.3.26";

// A connected byte stream (socket, pipe instance, test buffer).
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // Up to `size` bytes; 0 means the stream has ended.
  virtual Result<std::size_t> read_some(char* data, std::size_t size) = 0;
  // At least one byte unless it fails; 0 means no progress.
  virtual Result<std::size_t> write_some(const char* data, std::size_t size) = 0;
};

// "failed to fill whole buffer" when the stream ends early.
Status read_exact(ByteStream& stream, char* data, std::size_t size);
// "failed to write whole buffer" when a write makes no progress.
Status write_all(ByteStream& stream, const char* data, std::size_t size);

// Checks 1 <= length <= limit before reading the body; `size_error` is the side's own text. The
// body's memory grows as its bytes arrive, never ahead of them to the announced length.
Result<std::string> read_control_frame(ByteStream& stream, std::uint32_t limit,
                                       std::string_view size_error);

// Refuses a body above `limit` with `too_long_error` before writing anything; then writes the
// header in full and the body in full.
Status write_control_frame(ByteStream& stream, std::string_view body, std::uint32_t limit,
                           std::string_view too_long_error);

}  // namespace tw::protocol
