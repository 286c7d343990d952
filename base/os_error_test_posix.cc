#include <gtest/gtest.h>

#include "base/os_error.h"

namespace tw::base {
namespace {

// The client classifies errors by these exact words, so the POSIX text must carry them.
TEST(OsErrorPosix, UsesTheSystemMessage) {
  EXPECT_EQ(os_error_text(2), "No such file or directory (os error 2)");
  EXPECT_EQ(os_error_text(111), "Connection refused (os error 111)");
}

}  // namespace
}  // namespace tw::base
