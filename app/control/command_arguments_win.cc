/*
 * Turns a Windows last-error value into a control Error. Its text is the system's message with the
 * HRESULT in hex appended, or the hex code alone when the system has no message for it.
 */
#include <windows.h>

#include <cstdio>

#include "app/control/command_arguments.h"

namespace tw::control {

namespace {

std::string utf8(const wchar_t* text, int length) {
  // The first call only measures the UTF-8 size; a zero or failing result yields an empty string
  // rather than a negative size.
  const int bytes = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(bytes > 0 ? bytes : 0), '\0');
  if (bytes > 0) WideCharToMultiByte(CP_UTF8, 0, text, length, out.data(), bytes, nullptr, nullptr);
  return out;
}

std::string system_message(DWORD id) {
  wchar_t* text = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, id, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string message;
  if (length > 0 && text != nullptr) message = utf8(text, static_cast<int>(length));
  if (text != nullptr) LocalFree(text);
  // The system message ends with a line break, and stripping it keeps the appended code on the
  // same line.
  while (!message.empty() &&
         (message.back() == '\t' || message.back() == '\n' || message.back() == '\v' ||
          message.back() == '\f' || message.back() == '\r' || message.back() == ' ')) {
    message.pop_back();
  }
  return message;
}

}  // namespace

Error windows_control_error(unsigned long last_error) {
  const auto hresult = static_cast<unsigned long>(HRESULT_FROM_WIN32(last_error));
  char code[16];
  std::snprintf(code, sizeof code, "0x%08lX", hresult);
  const std::string message = system_message(static_cast<DWORD>(hresult));
  Error error = control_error(message.empty() ? std::string(code) : message + " (" + code + ")");
  error.os_code = static_cast<int>(last_error);
  return error;
}

}  // namespace tw::control
