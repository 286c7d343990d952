#pragma once

#include <cstddef>

#include "base/result.h"

namespace tw {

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

}  // namespace tw
