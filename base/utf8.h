#pragma once

#include <string_view>

namespace tw::base {

// Well-formed UTF-8: no overlong forms, surrogates or values past U+10FFFF.
bool is_valid_utf8(std::string_view text);

}  // namespace tw::base
