#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tw {

// Well-formed UTF-8: no overlong forms, surrogates or values past U+10FFFF.
bool is_valid_utf8(std::string_view text);

// Every maximal ill-formed subsequence becomes one U+FFFD; the rest is kept as it is.
std::string decode_utf8_lossy(std::string_view bytes);

// Words split at runs of Unicode White_Space (UTF-8); no empty words.
std::vector<std::string_view> whitespace_words(std::string_view text);

}  // namespace tw
