#pragma once
// UTF-8 <-> UTF-16 for the Windows calls (implemented on Windows only).

#include <optional>
#include <string>
#include <string_view>

namespace tw {

std::wstring to_wide(std::string_view text);

// Strict: a lone surrogate is not valid Unicode and gives nothing.
std::optional<std::string> to_utf8(std::wstring_view text);

// For text that must come through whole, such as a path: a lone surrogate becomes U+FFFD.
std::string to_utf8_lossy(std::wstring_view text);

}  // namespace tw
