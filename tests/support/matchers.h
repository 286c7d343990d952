#pragma once
// gMock matchers for Result and Status:
//   EXPECT_THAT(written, IsOk());
//   EXPECT_THAT(read, ErrorIs("No such file or directory (os error 2)"));
//   EXPECT_THAT(read, ErrorIs(::testing::HasSubstr("os error")));
//   EXPECT_THAT(read, ErrorKindIs(tw::ErrorKind::kNotFound));
// Header-only, so that every unit test (native and Windows) can include it.

#include <gmock/gmock.h>

#include <ostream>

#include "base/result.h"

namespace tw {

// Shown by gMock for a failed expectation instead of the raw bytes.
template <class T, class E>
void PrintTo(const Result<T, E>& result, std::ostream* out) {
  if (result.ok()) {
    *out << "ok";
  } else {
    *out << "error \"" << result.error().message << "\"";
  }
}

namespace testing {

// The failure's text shows in gMock's "Actual:" line (PrintTo above).
MATCHER(IsOk, negation ? "failed" : "is ok") {
  return arg.ok();
}

// `message` is a text or a matcher of the text.
MATCHER_P(ErrorIs, message,
          "failed with a message that " +
              ::testing::DescribeMatcher<const std::string&>(message, negation)) {
  if (arg.ok()) {
    *result_listener << "which succeeded";
    return false;
  }
  return ::testing::ExplainMatchResult(message, arg.error().message, result_listener);
}

MATCHER_P(ErrorKindIs, kind,
          std::string(negation ? "did not fail" : "failed") + " with kind " +
              ::testing::PrintToString(static_cast<int>(kind))) {
  if (arg.ok()) {
    *result_listener << "which succeeded";
    return false;
  }
  *result_listener << "which failed with kind " << static_cast<int>(arg.error().kind);
  return arg.error().kind == kind;
}

}  // namespace testing
}  // namespace tw
