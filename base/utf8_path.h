#pragma once
// Paths to and from UTF-8 text. The plain std::filesystem::path(std::string) and .string()
// use the ANSI code page on Windows, which turns "J\u00f6rg" into something else.

#include <filesystem>
#include <string>
#include <string_view>

namespace tw {

inline std::filesystem::path utf8_path(std::string_view text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

inline std::string path_utf8(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

}  // namespace tw
