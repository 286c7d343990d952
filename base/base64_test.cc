/*
 * Checks the strict decoder on fixed texts, and both directions on every byte value.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace tw {
namespace {

TEST(Base64, DecodesOnlyTheOneEncodingOfEachText) {
  EXPECT_EQ(*base64_decode(""), "");
  EXPECT_EQ(*base64_decode("Zg=="), "f");
  EXPECT_EQ(*base64_decode("Zm8="), "fo");
  EXPECT_EQ(*base64_decode("Zm9v"), "foo");
  // Rejected texts include missing padding, a stray '=', non-zero leftover bits ("Zh==", "Zm9="),
  // padding before the last group, and a newline or space.
  for (const char* bad : {"Zg", "Zg=", "Zh==", "Zm9=", "Z===", "Zg==Zg==", "Zm9v\n", "Zm 9"}) {
    auto decoded = base64_decode(bad);
    ASSERT_FALSE(decoded) << bad;
    EXPECT_EQ(decoded.error().message, "not valid base64");
  }
}

TEST(Base64, EveryByteComesBackThroughBothDirections) {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
  for (std::size_t size = 0; size <= 4; ++size) {
    // Prepends the last `size` byte values, so input lengths run from 256 to 260 and end in every
    // remainder of 3.
    const std::string input = bytes.substr(256 - size) + bytes;
    std::string encoded;
    base64_append(reinterpret_cast<const std::uint8_t*>(input.data()), input.size(), encoded);
    EXPECT_EQ(encoded.size(), base64_encoded_size(input.size()));
    auto decoded = base64_decode(encoded);
    ASSERT_TRUE(decoded) << decoded.error().message;
    EXPECT_EQ(*decoded, input) << size;
  }
}

}  // namespace
}  // namespace tw
