/*
 * Converts text between UTF-8 and UTF-16 with the Windows conversion calls. Each direction calls
 * once to measure the output size and once to fill a buffer of that size. The strict and lossy
 * UTF-8 forms differ only in the flags they pass.
 */
#include <windows.h>

#include "base/wide_text.h"

namespace tw {

std::wstring to_wide(std::string_view text) {
  // Returns early because a zero length makes the call fail.
  if (text.empty()) return {};
  const int count =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  // A count of 0 from the measuring call leaves the result empty.
  std::wstring out(static_cast<std::size_t>(count), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), count);
  return out;
}

namespace {

std::optional<std::string> utf8_of(std::wstring_view text, DWORD flags) {
  if (text.empty()) return std::string();
  // The length is given explicitly, so no terminating NUL is counted or written.
  const int length = static_cast<int>(text.size());
  const int bytes =
      WideCharToMultiByte(CP_UTF8, flags, text.data(), length, nullptr, 0, nullptr, nullptr);
  // With WC_ERR_INVALID_CHARS, a lone surrogate makes the call fail, and that gives nullopt.
  if (bytes <= 0) return std::nullopt;
  std::string out(static_cast<std::size_t>(bytes), '\0');
  WideCharToMultiByte(CP_UTF8, flags, text.data(), length, out.data(), bytes, nullptr, nullptr);
  return out;
}

}  // namespace

std::optional<std::string> to_utf8(std::wstring_view text) {
  return utf8_of(text, WC_ERR_INVALID_CHARS);
}

std::string to_utf8_lossy(std::wstring_view text) {
  // With no flags, the call replaces lone surrogates instead of failing; any other failure gives
  // an empty string.
  return utf8_of(text, 0).value_or(std::string());
}

}  // namespace tw
