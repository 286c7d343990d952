#pragma once
// UTF-8 inside the engine, UTF-16 at the desktop's edge.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tw {

// Well-formed sequences become their units; a three-byte encoded surrogate is kept as that
// unit, so text that came from UTF-16 with an unpaired surrogate survives the round trip.
// Any other malformed byte becomes U+FFFD.
std::u16string utf8_to_utf16(std::string_view text);

// Unpaired surrogates become U+FFFD.
std::string utf16_to_utf8_lossy(std::u16string_view units);

// Nothing when a surrogate is unpaired.
std::optional<std::string> utf16_to_utf8_strict(std::u16string_view units);

// Unicode scalar values of well-formed UTF-8 (lead bytes).
std::size_t count_scalar_values(std::string_view text);

inline bool is_high_surrogate(char16_t unit) {
  return unit >= 0xD800 && unit <= 0xDBFF;
}
inline bool is_low_surrogate(char16_t unit) {
  return unit >= 0xDC00 && unit <= 0xDFFF;
}

}  // namespace tw
