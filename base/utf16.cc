/*
 * Converts text between UTF-8 and UTF-16 by hand, so it gives the same results on every platform.
 * append_utf8 encodes one code point. walk_utf16 pairs surrogates and feeds code points to it, and
 * hands each unpaired surrogate to a callback that either writes a replacement and goes on (the
 * lossy form) or stops (the strict form). utf8_to_utf16 decodes one sequence at a time and, where
 * a sequence is bad, emits U+FFFD and skips a single byte.
 */
#include "base/utf16.h"

#include <cstdint>

namespace tw {

namespace {

// Picks 1 to 4 bytes by range; for example, U+00E9 becomes 0xC0|(0xE9>>6) = C3 and
// 0x80|(0xE9&0x3F) = A9.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Walks UTF-16; `lone` is called for an unpaired surrogate and says whether to go on.
template <class Lone>
bool walk_utf16(std::u16string_view units, std::string& out, Lone lone) {
  for (std::size_t i = 0; i < units.size(); ++i) {
    const char16_t u = units[i];
    if (is_high_surrogate(u) && i + 1 < units.size() && is_low_surrogate(units[i + 1])) {
      // For example, D83D DE00 gives 0x10000 + (0x3D<<10) + 0x200 = U+1F600.
      const char32_t cp = 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) +
                          (static_cast<char32_t>(units[i + 1]) - 0xDC00);
      append_utf8(out, cp);
      ++i;
    } else if (is_high_surrogate(u) || is_low_surrogate(u)) {
      if (!lone(out)) return false;
    } else {
      append_utf8(out, u);
    }
  }
  return true;
}

}  // namespace

std::u16string utf8_to_utf16(std::string_view text) {
  std::u16string out;
  // No sequence yields more units than bytes: 4 bytes give 2 units, and 3 or fewer give 1.
  out.reserve(text.size());
  std::size_t i = 0;
  const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(text[k]); };
  const auto continuation = [&](std::size_t k) {
    return k < text.size() && (byte(k) & 0xC0) == 0x80;
  };
  while (i < text.size()) {
    const std::uint8_t b = byte(i);
    // A bad lead byte, or one without enough continuation bytes, falls through with this value and
    // length 1, so only one byte is skipped.
    char32_t cp = 0xFFFD;
    std::size_t length = 1;
    if (b < 0x80) {
      cp = b;
    } else if (b >= 0xC2 && b <= 0xDF && continuation(i + 1)) {
      cp = ((b & 0x1Fu) << 6) | (byte(i + 1) & 0x3Fu);
      length = 2;
    } else if (b >= 0xE0 && b <= 0xEF && continuation(i + 1) && continuation(i + 2)) {
      cp = ((b & 0x0Fu) << 12) | ((byte(i + 1) & 0x3Fu) << 6) | (byte(i + 2) & 0x3Fu);
      length = 3;
      // Overlong three-byte forms consume all three bytes but still give one U+FFFD; ED A0 80
      // passes this check and stays the unit D800.
      if (cp < 0x800) cp = 0xFFFD;
    } else if (b >= 0xF0 && b <= 0xF4 && continuation(i + 1) && continuation(i + 2) &&
               continuation(i + 3)) {
      cp = ((b & 0x07u) << 18) | ((byte(i + 1) & 0x3Fu) << 12) | ((byte(i + 2) & 0x3Fu) << 6) |
           (byte(i + 3) & 0x3Fu);
      length = 4;
      if (cp < 0x10000 || cp > 0x10FFFF) cp = 0xFFFD;
    }
    if (cp >= 0x10000) {
      // For example, U+1F600: 0xF600>>10 = 0x3D gives D83D, and 0xF600&0x3FF = 0x200 gives DE00.
      out += static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
      out += static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
    i += length;
  }
  return out;
}

std::string utf16_to_utf8_lossy(std::u16string_view units) {
  std::string out;
  walk_utf16(units, out, [](std::string& o) {
    append_utf8(o, 0xFFFD);
    return true;
  });
  return out;
}

std::optional<std::string> utf16_to_utf8_strict(std::u16string_view units) {
  std::string out;
  if (!walk_utf16(units, out, [](std::string&) { return false; })) return std::nullopt;
  return out;
}

std::size_t count_scalar_values(std::string_view text) {
  std::size_t count = 0;
  for (const char c : text) {
    // Counts each byte that is not a continuation byte (10xxxxxx), so the count is exact only for
    // valid input.
    if ((static_cast<std::uint8_t>(c) & 0xC0) != 0x80) ++count;
  }
  return count;
}

}  // namespace tw
