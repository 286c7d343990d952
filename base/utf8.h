#pragma once

#include <string>
#include <string_view>

namespace tw {

// Well-formed UTF-8: no overlong forms, surrogates or values past U+10FFFF.
bool is_valid_utf8(std::string_view text);

// Every maximal ill-formed subsequence becomes one U+FFFD; the rest is kept as it is.
std::string decode_utf8_lossy(std::string_view bytes);

}  // namespace tw
