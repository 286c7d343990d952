/*
 * Drives read_exact and write_all through a stream that moves at most `room` bytes in pieces of
 * three, and checks the text of each result.
 */
#include "base/byte_stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace tw {
namespace {

// Takes and gives at most `room` bytes, a few at a time, then makes no progress or ends.
class ShortStream final : public ByteStream {
 public:
  explicit ShortStream(std::size_t room) : room_(room) {}
  Result<std::size_t> read_some(char* data, std::size_t size) override {
    // Pieces of at most 3 bytes force several calls, and once room_ is 0 every call returns 0.
    const std::size_t n = std::min({size, room_, std::size_t{3}});
    std::fill(data, data + n, 'r');
    room_ -= n;
    return n;
  }
  Result<std::size_t> write_some(const char* data, std::size_t size) override {
    const std::size_t n = std::min({size, room_, std::size_t{3}});
    written.append(data, n);
    room_ -= n;
    return n;
  }
  std::string written;

 private:
  std::size_t room_;
};

TEST(ByteStream, WholeBuffersOrTheirFailureTexts) {
  // Room 8 fits the 8-byte buffer in calls of 3, 3 and 2 bytes. Room 7 stops one byte short, and
  // room 0 moves nothing.
  struct Case {
    std::size_t room;
    const char* write;
    const char* read;
  } cases[] = {
      {8, "ok", "ok"},
      {7, "failed to write whole buffer", "failed to fill whole buffer"},
      {0, "failed to write whole buffer", "failed to fill whole buffer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.room);
    ShortStream out(c.room);
    const Status wrote = write_all(out, "12345678", 8);
    EXPECT_EQ(wrote ? "ok" : wrote.error().message, c.write);
    // Bytes written before the stall stay written: the first `room` bytes of the buffer.
    EXPECT_EQ(out.written, std::string("12345678").substr(0, c.room));
    ShortStream in(c.room);
    char buffer[8];
    const Status read = read_exact(in, buffer, sizeof buffer);
    EXPECT_EQ(read ? "ok" : read.error().message, c.read);
  }
}

}  // namespace
}  // namespace tw
