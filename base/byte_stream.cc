/*
 * Repeats the stream's partial reads and writes until the whole buffer has moved, returning the
 * stream's first error as it stands.
 */
#include "base/byte_stream.h"

namespace tw {

Status read_exact(ByteStream& stream, char* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    TW_ASSIGN_OR_RETURN(auto got, stream.read_some(data + done, size - done));
    // A zero read means the stream ended before `size` bytes arrived.
    if (got == 0) return make_error("failed to fill whole buffer");
    done += got;
  }
  return {};
}

Status write_all(ByteStream& stream, const char* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    TW_ASSIGN_OR_RETURN(auto put, stream.write_some(data + done, size - done));
    if (put == 0) return make_error("failed to write whole buffer");
    done += put;
  }
  return {};
}

}  // namespace tw
