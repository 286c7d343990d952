/*
 * Turns Windows system codes into tw::Error values. FormatMessageW supplies the message, which is
 * trimmed to end in one period; each public function then appends the code in its own form.
 * os_error_kind maps the not-found and already-exists codes to the kinds callers branch on.
 * errno_error uses the C library's text instead, and hresult_error writes the code as eight hex
 * digits.
 */
#include <windows.h>

#include <cerrno>
#include <cstdio>

#include "base/os_error.h"
#include "base/wide_text.h"

namespace tw {

namespace {

// The system's message for a code, ending in one period; empty when it has none.
std::string system_message(DWORD code) {
  wchar_t* text = nullptr;
  // With ALLOCATE_BUFFER the system allocates the text and stores its pointer through `&text`,
  // hence the cast; language 0 lets the system choose.
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string message;
  if (length > 0 && text != nullptr) {
    message = to_utf8_lossy(std::wstring_view(text, length));
    // For example, "The system cannot find the file specified.\r\n" loses its CR, LF and period,
    // then gets back exactly one period.
    while (!message.empty() && (message.back() == '\r' || message.back() == '\n' ||
                                message.back() == ' ' || message.back() == '.')) {
      message.pop_back();
    }
    message += '.';
  }
  // Freed whether or not a message was produced.
  if (text != nullptr) LocalFree(text);
  return message;
}

}  // namespace

std::string os_error_text(int code) {
  std::string message = system_message(static_cast<DWORD>(code));
  if (message.empty()) message = "Unknown error";
  return message + " (os error " + std::to_string(code) + ")";
}

std::string last_os_error_text() {
  return os_error_text(static_cast<int>(GetLastError()));
}

ErrorKind os_error_kind(int code) {
  switch (static_cast<DWORD>(code)) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return ErrorKind::kNotFound;
    case ERROR_ALREADY_EXISTS:
    case ERROR_FILE_EXISTS:
      return ErrorKind::kAlreadyExists;
    default:
      return ErrorKind::kOther;
  }
}

Error last_os_error() {
  return os_error(static_cast<int>(GetLastError()));
}

Error errno_error(int code) {
  const ErrorKind kind = code == ENOENT   ? ErrorKind::kNotFound
                         : code == EEXIST ? ErrorKind::kAlreadyExists
                                          : ErrorKind::kOther;
  // The generic category gives the C library's text, tagged "errno" so it is not mistaken for a
  // GetLastError code.
  return Error{std::generic_category().message(code) + " (errno " + std::to_string(code) + ")",
               kind, code};
}

Error hresult_error(long result) {
  char hex[16];
  // The cast to unsigned prints a negative HRESULT as eight hex digits; "0x", eight digits and the
  // terminator fit in the 16 bytes.
  std::snprintf(hex, sizeof hex, "0x%08lX", static_cast<unsigned long>(result));
  std::string message = system_message(static_cast<DWORD>(result));
  if (message.empty()) message = "Unknown error";
  return Error{message + " (" + hex + ")", ErrorKind::kOther, static_cast<int>(result)};
}

}  // namespace tw
