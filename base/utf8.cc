/*
 * Checks, repairs and splits UTF-8 without converting it. sequence_at measures the sequence at a
 * position, and is_valid_utf8 and decode_utf8_lossy both build on it. The lossy decoder copies
 * well-formed sequences, writes one U+FFFD per run of bytes that sequence_at accepted, and resumes
 * right after that run. whitespace_words scans byte by byte with its own recognizer for
 * White_Space characters and returns views into the input.
 */
#include "base/utf8.h"

#include <cstddef>

namespace tw {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

struct Sequence {
  std::size_t length = 0;  // what the lead byte announces; 0 for a byte that leads nothing
  std::size_t good = 0;    // how many of its bytes are there and well formed
};

// The sequence at `i`: no overlong forms, surrogates or values past U+10FFFF.
Sequence sequence_at(std::string_view text, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  Sequence s;
  // Bounds for the first continuation byte only; later continuation bytes always take 80..BF.
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead < 0x80) {
    s.length = 1;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    s.length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    s.length = 3;
    // For example, ED A0 80: A0 is above 9F, so `good` stays 1.
    if (lead == 0xE0) low = 0xA0;   // overlong
    if (lead == 0xED) high = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    s.length = 4;
    if (lead == 0xF0) low = 0x90;   // overlong
    if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
  } else {
    return s;
  }
  s.good = 1;
  while (s.good < s.length && i + s.good < text.size()) {
    const unsigned char c = byte(i + s.good);
    // Stops at the first byte that is out of range or missing, so `good` counts the valid prefix.
    if (c < (s.good == 1 ? low : 0x80) || c > (s.good == 1 ? high : 0xBF)) break;
    ++s.good;
  }
  return s;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const Sequence s = sequence_at(text, i);
    if (s.length == 0 || s.good != s.length) return false;
    i += s.length;
  }
  return true;
}

std::string decode_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const Sequence s = sequence_at(bytes, i);
    if (s.length != 0 && s.good == s.length) {
      out.append(bytes.substr(i, s.length));
    } else {
      out.append(kReplacement);
    }
    // Resuming after the valid prefix makes E2 82 'x' give one U+FFFD followed by 'x', while C0
    // AF, whose lead starts nothing, gives two.
    i += s.good == 0 ? 1 : s.good;
  }
  return out;
}

namespace {

// Length of the White_Space character at the start of `s`, or 0.
std::size_t whitespace_at(std::string_view s) {
  // Callers pass a suffix taken at an index below the size, so `s` is never empty.
  const auto b0 = static_cast<unsigned char>(s[0]);
  // Covers tab, LF, VT, FF and CR, as well as space.
  if (b0 == ' ' || (b0 >= 0x09 && b0 <= 0x0d)) return 1;
  if (b0 == 0xc2 && s.size() >= 2) {
    const auto b1 = static_cast<unsigned char>(s[1]);
    return b1 == 0x85 || b1 == 0xa0 ? 2 : 0;  // U+0085, U+00A0
  }
  if (s.size() < 3) return 0;
  const auto b1 = static_cast<unsigned char>(s[1]);
  const auto b2 = static_cast<unsigned char>(s[2]);
  if (b0 == 0xe1 && b1 == 0x9a && b2 == 0x80) return 3;  // U+1680
  if (b0 == 0xe2 && b1 == 0x80) {
    // U+2000..U+200A, U+2028, U+2029, U+202F
    if ((b2 >= 0x80 && b2 <= 0x8a) || b2 == 0xa8 || b2 == 0xa9 || b2 == 0xaf) return 3;
  }
  if (b0 == 0xe2 && b1 == 0x81 && b2 == 0x9f) return 3;  // U+205F
  if (b0 == 0xe3 && b1 == 0x80 && b2 == 0x80) return 3;  // U+3000
  return 0;
}

}  // namespace

std::vector<std::string_view> whitespace_words(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  std::size_t start = std::string_view::npos;
  while (i < text.size()) {
    // Bytes that do not start White_Space, malformed ones included, become part of the current
    // word.
    const std::size_t space = whitespace_at(text.substr(i));
    if (space > 0) {
      if (start != std::string_view::npos) words.push_back(text.substr(start, i - start));
      start = std::string_view::npos;
      i += space;
    } else {
      if (start == std::string_view::npos) start = i;
      ++i;
    }
  }
  if (start != std::string_view::npos) words.push_back(text.substr(start));
  return words;
}

}  // namespace tw
