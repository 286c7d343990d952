/*
 * Checks on Windows that the reader tells an empty variable from an unset one and converts
 * non-ASCII UTF-16 text to UTF-8.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include "base/environment.h"

namespace tw {
namespace {

TEST(EnvironmentVariable, TellsAnEmptyValueFromAMissingOne) {
  ASSERT_TRUE(SetEnvironmentVariableW(L"TESSELWICK_CTL_TEST_EMPTY", L""));
  EXPECT_EQ(environment_variable("TESSELWICK_CTL_TEST_EMPTY"), std::optional<std::string>(""));
  // A null value deletes the variable, so the read must now give nothing instead of "".
  ASSERT_TRUE(SetEnvironmentVariableW(L"TESSELWICK_CTL_TEST_EMPTY", nullptr));
  EXPECT_EQ(environment_variable("TESSELWICK_CTL_TEST_EMPTY"), std::nullopt);

  ASSERT_TRUE(SetEnvironmentVariableW(L"TESSELWICK_CTL_TEST_TEXT", L"J\u00f6rg \u65e5\u672c"));
  EXPECT_EQ(environment_variable("TESSELWICK_CTL_TEST_TEXT"),
            std::optional<std::string>("J\xc3\xb6rg \xe6\x97\xa5\xe6\x9c\xac"));
}

}  // namespace
}  // namespace tw
