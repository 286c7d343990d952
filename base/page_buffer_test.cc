/*
 * Fills a PageBuffer in uneven steps, each made usable just before it is written, then checks that
 * every byte survives a move.
 */
#include "base/page_buffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

namespace tw {
namespace {

// Written in steps as a body's bytes come, across the steps the system commits in.
TEST(PageBuffer, HoldsEveryByteWrittenAsItBecomesUsable) {
  constexpr std::size_t kSize = 4 * 1024 * 1024 + 3;
  auto reserved = PageBuffer::reserve(kSize);
  ASSERT_TRUE(reserved) << reserved.error().message;
  PageBuffer buffer = std::move(*reserved);
  ASSERT_EQ(buffer.size(), kSize);
  for (std::size_t done = 0; done < kSize;) {
    // Steps of 65,543 bytes, the last one shorter, so the usable limit lands at uneven offsets.
    const std::size_t step = std::min<std::size_t>(65'536 + 7, kSize - done);
    ASSERT_TRUE(buffer.make_usable(done + step));
    for (std::size_t i = 0; i < step; ++i)
      buffer.data()[done + i] = static_cast<char>((done + i) % 251);
    done += step;
  }
  PageBuffer moved = std::move(buffer);
  // The moved-from buffer is left empty, so its destructor releases nothing.
  EXPECT_TRUE(buffer.empty());
  ASSERT_EQ(moved.view().size(), kSize);
  std::size_t wrong = 0;
  for (std::size_t i = 0; i < kSize; ++i) wrong += moved.view()[i] != static_cast<char>(i % 251);
  EXPECT_EQ(wrong, 0u);
}

}  // namespace
}  // namespace tw
