#pragma once
// The one error of every fallible operation of ours: the text a user reads, the kind callers
// branch on, and the operating system's code when the failure came from a system call.

#include <string>
#include <string_view>
#include <utility>

namespace tw {

// Only the kinds some caller decides on; everything else is kOther.
enum class ErrorKind {
  kOther,
  kNotFound,
  kAlreadyExists,
  kInvalidArgument,
  kUnsupported,
};

struct Error {
  std::string message;
  ErrorKind kind = ErrorKind::kOther;
  int os_code = 0;  // errno (POSIX) or GetLastError (Windows); 0 when the failure is ours

  bool is(ErrorKind k) const { return kind == k; }

  // "<context>: <message>", keeping the kind and the code.
  Error with_context(std::string_view context) const&;
  Error with_context(std::string_view context) &&;
};

inline Error make_error(std::string message, ErrorKind kind = ErrorKind::kOther) {
  return Error{std::move(message), kind, 0};
}

}  // namespace tw
