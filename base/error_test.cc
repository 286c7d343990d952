/*
 * Tests that with_context prefixes the message while keeping kind and code, and that
 * TW_ASSIGN_OR_RETURN and TW_TRY pass the first error up unchanged through nested helpers.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/os_error.h"
#include "base/result.h"
#include "tests/support/matchers.h"

namespace tw {
namespace {

using testing::ErrorIs;
using testing::ErrorKindIs;
using ::testing::HasSubstr;
using testing::IsOk;
using ::testing::Not;

// 2 is "not found" on both platforms (ENOENT, ERROR_FILE_NOT_FOUND).
constexpr int kNotFoundCode = 2;

TEST(Error, ContextPrefixesTheMessageAndKeepsKindAndCode) {
  // os_error maps this code to kNotFound with a nonzero os_code, as the checks below expect.
  const Error missing = os_error(kNotFoundCode);
  const Error read = missing.with_context("Could not read the key file");
  EXPECT_EQ(read.message, "Could not read the key file: " + missing.message);
  EXPECT_EQ(read.kind, ErrorKind::kNotFound);
  EXPECT_EQ(read.os_code, missing.os_code);
  EXPECT_NE(read.os_code, 0);
  // Contexts nest outside in.
  EXPECT_EQ(make_error("gone").with_context("b").with_context("a").message, "a: b: gone");
}

Result<int> parse_digit(char c) {
  if (c < '0' || c > '9') {
    return make_error(std::string("not a digit: ") + c, ErrorKind::kInvalidArgument);
  }
  return c - '0';
}

Status check_even(int n) {
  // make_error leaves kind kOther and os_code 0.
  if (n % 2 != 0) return make_error("odd");
  return {};
}

Result<int> even_digit(char c) {
  // On failure this returns parse_digit's error from even_digit; on success it binds n.
  TW_ASSIGN_OR_RETURN(const int n, parse_digit(c));
  TW_TRY(check_even(n));
  return n;
}

Status both_even(char a, char b) {
  // TW_TRY also takes a Result<int>, here only for its failure.
  TW_TRY(even_digit(a));
  TW_TRY(even_digit(b));
  return {};
}

TEST(Error, PropagationReturnsTheFirstFailureWhole) {
  EXPECT_THAT(even_digit('4'), IsOk());
  EXPECT_EQ(*even_digit('4'), 4);
  EXPECT_THAT(even_digit('x'), ErrorIs("not a digit: x"));
  EXPECT_THAT(even_digit('x'), ErrorKindIs(ErrorKind::kInvalidArgument));
  EXPECT_THAT(even_digit('3'), ErrorIs("odd"));
  EXPECT_THAT(both_even('2', '8'), IsOk());
  // '2' passes, then '7' fails the parity check, so "odd" comes back.
  EXPECT_THAT(both_even('2', '7'), ErrorIs("odd"));
  // 'y' fails in parse_digit before '7' is looked at, so only the first failure is seen.
  EXPECT_THAT(both_even('y', '7'), ErrorIs(HasSubstr("digit: y")));
  EXPECT_THAT(both_even('1', '2'), Not(IsOk()));
}

}  // namespace
}  // namespace tw
