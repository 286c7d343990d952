/*
 * Tests the UTF-8 helpers against fixed inputs. The first test pairs each input with its expected
 * lossy decoding and also checks that validity matches the decoding leaving the input unchanged.
 * The second test checks word splitting on ASCII and multibyte White_Space, on a near miss that is
 * not White_Space, and on a lone lead byte.
 */
#include "base/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tw {
namespace {

// Text is valid exactly when the lossy decoding leaves it as it is.
TEST(Utf8, ValidityAndLossyDecodingReplaceEachInvalidSubpart) {
  // Each case pairs an input with its expected lossy decoding.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"\xEF\xBF\xBD", "\xEF\xBF\xBD"},
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"\xE2\x82", "\xEF\xBF\xBD"},  // truncated sequence: one replacement
      {"\xE2\x82x", "\xEF\xBF\xBDx"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                                  // overlong
      {"\xE0\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},                  // surrogate
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // past U+10FFFF
      {"\xF0\x9F\x98", "\xEF\xBF\xBD"},
      {"\x80", "\xEF\xBF\xBD"},
      {std::string("nul\0in", 6), std::string("nul\0in", 6)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_utf8_lossy(c.in), c.out) << c.in;
    // Valid input is exactly the input that the decoding leaves as it is.
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out) << c.in;
  }
}

TEST(WhitespaceWords, SplitAtRunsOfUnicodeWhiteSpace) {
  using Words = std::vector<std::string_view>;
  // The lone C2 byte must stay a word of its own, because it is too short to be U+0085 or U+00A0.
  const std::vector<std::pair<std::string_view, Words>> cases = {
      {"", {}},
      {" \t\r\n\v\f", {}},
      {"ssh-ed25519 AAAA comment", {"ssh-ed25519", "AAAA", "comment"}},
      {"  a  b  ", {"a", "b"}},
      {"a\xC2\xA0"
       "b\xC2\x85"
       "c",
       {"a", "b", "c"}},  // U+00A0, U+0085
      {"a\xE1\x9A\x80"
       "b\xE2\x80\x8A"
       "c\xE2\x80\xAF"
       "d",
       {"a", "b", "c", "d"}},
      {"a\xE2\x81\x9F"
       "b\xE3\x80\x80"
       "c\xE2\x80\xA8\xE2\x80\xA9"
       "d",
       {"a", "b", "c", "d"}},
      {"a\xE2\x80\x8B"
       "b",
       {"a\xE2\x80\x8B"
        "b"}},  // U+200B is not White_Space
      {"\xC2", {"\xC2"}},
  };
  for (const auto& [text, words] : cases) EXPECT_EQ(whitespace_words(text), words) << text;
}

}  // namespace
}  // namespace tw
