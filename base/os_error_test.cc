/*
 * Checks that the error text for a code ends in " (os error N)", whatever message comes before it.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/os_error.h"

namespace tw {
namespace {

TEST(OsError, NamesTheCode) {
  const std::string text = os_error_text(2);
  const std::string suffix = " (os error 2)";
  // Ensures some message comes before the suffix, and that substr gets a valid start.
  ASSERT_GT(text.size(), suffix.size());
  EXPECT_EQ(text.substr(text.size() - suffix.size()), suffix);
}

}  // namespace
}  // namespace tw
