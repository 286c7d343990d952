#include <gtest/gtest.h>

#include <cerrno>

#include "base/os_error.h"

namespace tw {
namespace {

// The client classifies errors by these exact words, so the POSIX text must carry them.
TEST(OsErrorPosix, UsesTheSystemMessage) {
  EXPECT_EQ(os_error_text(2), "No such file or directory (os error 2)");
  EXPECT_EQ(os_error_text(111), "Connection refused (os error 111)");
}

TEST(OsErrorPosix, KindsCallersBranchOn) {
  const struct {
    int code;
    ErrorKind kind;
  } cases[] = {{ENOENT, ErrorKind::kNotFound},
               {EEXIST, ErrorKind::kAlreadyExists},
               {EACCES, ErrorKind::kOther},
               {0, ErrorKind::kOther}};
  for (const auto& c : cases) {
    const Error error = os_error(c.code);
    EXPECT_EQ(error.kind, c.kind) << c.code;
    EXPECT_EQ(error.os_code, c.code);
    EXPECT_EQ(error.message, os_error_text(c.code));
  }
}

}  // namespace
}  // namespace tw
