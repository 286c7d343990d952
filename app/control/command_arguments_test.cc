/*
 * Table-driven tests for the argument grammar, value typing and both option readers. Each row's
 * input is traced or streamed so a failure names it. Options are checked through their JSON
 * encoding, which shows both the map's byte order of keys and the integer, float or text kind of
 * each value.
 */
#include "app/control/command_arguments.h"

#include <gtest/gtest.h>

#include "app/control/dispatch.h"
#include "tests/support/matchers.h"

namespace tw::control {
namespace {

using protocol::encode_json;
using tw::testing::ErrorIs;
using tw::testing::ErrorKindIs;

// Rows cover an empty subcommand, a negative number as a positional, flags that leave the next
// word alone, dash-to-underscore keys, the empty key from "--", and a repeated key keeping its
// last value.
TEST(Arguments, Grammar) {
  const struct {
    std::vector<std::string> arguments;
    std::optional<std::string> subcommand;
    const char* options;
    std::vector<std::string> positionals;
  } cases[] = {
      {{}, std::nullopt, "{}", {}},
      {{"list"}, "list", "{}", {}},
      {{""}, "", "{}", {}},
      {{"-5"}, std::nullopt, "{}", {"-5"}},
      {{"--x", "10", "--y", "-5"}, std::nullopt, R"({"x":10,"y":-5})", {}},
      {{"--text", "--x", "1"}, std::nullopt, R"({"text":true,"x":1})", {}},
      {{"--tree", "a"}, std::nullopt, R"({"tree":true})", {"a"}},
      {{"--no_screenshot", "b"}, std::nullopt, R"({"no_screenshot":true})", {"b"}},
      {{"--no-screenshot", "false"}, std::nullopt, R"({"no_screenshot":true})", {"false"}},
      {{"--x", "1", "--x", "2"}, std::nullopt, R"({"x":2})", {}},
      {{"--window-id", "-"}, std::nullopt, R"({"window_id":"-"})", {}},
      {{"--a-b-c"}, std::nullopt, R"({"a_b_c":true})", {}},
      {{"--", "v"}, std::nullopt, R"({"":"v"})", {}},
      {{"s", "-x", "-", "w", "--k", "-v", "--last"},
       "s",
       R"({"k":"-v","last":true})",
       {"-x", "-", "w"}},
      {{"s", "--k", "--", "v"}, "s", R"({"":"v","k":true})", {}},
      {{"--x"}, std::nullopt, R"({"x":true})", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    const ParsedArguments parsed = parse_arguments(c.arguments);
    EXPECT_EQ(parsed.subcommand, c.subcommand);
    // The map encodes in ascending byte order, so the empty key "" comes before "k".
    EXPECT_EQ(encode_json(Json(parsed.options)), c.options);
    EXPECT_EQ(parsed.positionals, c.positionals);
  }
}

// Rows probe the int64 edges, overflow into a float, underflow to signed zero, overflow kept as
// text, word and hex forms, stray characters and case-insensitive booleans.
TEST(Arguments, ValueTyping) {
  // The encoded form tells integers (7) from floats (7.0) from texts ("7").
  const struct {
    const char* text;
    const char* typed;
  } cases[] = {
      {"7", "7"},
      {"007", "7"},
      {"+5", "5"},
      {"-0", "0"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"9223372036854775807", "9223372036854775807"},
      {"9223372036854775808", "9.223372036854776e+18"},
      {"1.5", "1.5"},
      {"-2.25", "-2.25"},
      {"+.5", "0.5"},
      {"1.", "1.0"},
      {"1e3", "1000.0"},
      {"1E+3", "1000.0"},
      {"25e-1", "2.5"},
      {"1e-400", "0.0"},
      {"-1e-400", "-0.0"},
      {"0e999", "0.0"},
      {"1e999", R"("1e999")"},
      {"-1e999", R"("-1e999")"},
      {"nan", R"("nan")"},
      {"NaN", R"("NaN")"},
      {"inf", R"("inf")"},
      {"-inf", R"("-inf")"},
      {"infinity", R"("infinity")"},
      {"0x10", R"("0x10")"},
      {"0x1p3", R"("0x1p3")"},
      {"12abc", R"("12abc")"},
      {"1e", R"("1e")"},
      {"1e+", R"("1e+")"},
      {".", R"(".")"},
      {"e5", R"("e5")"},
      {"1.2.3", R"("1.2.3")"},
      {" 1", R"(" 1")"},
      {"1 ", R"("1 ")"},
      {"++1", R"("++1")"},
      {"+", R"("+")"},
      {"-", R"("-")"},
      {"", R"("")"},
      {"1_000", R"("1_000")"},
      {"true", "true"},
      {"FALSE", "false"},
      {"tRuE", "true"},
      {"Yes", R"("Yes")"},
      {"truee", R"("truee")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode_json(type_option_value(c.text)), c.typed) << '"' << c.text << '"';
  }
}

TEST(Options, IntegerOption) {
  const std::map<std::string, Json> options = {
      {"start_x", "abc"}, {"from_x", 1.5}, {"x", 7}, {"flag", true}, {"big", Json(~0ull)}};
  // start_x and from_x hold no integer, so x's 7 is returned.
  auto found = integer_option(options, {"start_x", "from_x", "x"});
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(*found, 7);

  const struct {
    std::initializer_list<std::string_view> names;
    const char* message;
  } missing[] = {
      {{"start_x", "from_x"}, "Missing required --start-x option"},
      {{"flag"}, "Missing required --flag option"},
      {{"big"}, "Missing required --big option"},
      {{"window_id_x"}, "Missing required --window-id-x option"},
  };
  // "big" cannot fit in int64, so it counts as missing. Each error must map to a non-retryable
  // INVALID_ARGUMENT.
  for (const auto& c : missing) {
    auto result = integer_option(options, c.names);
    EXPECT_THAT(result, ErrorIs(c.message));
    ASSERT_THAT(result, ErrorKindIs(ErrorKind::kInvalidArgument));
    EXPECT_EQ(engine_error(result.error()).code, ErrorCode::INVALID_ARGUMENT);
    EXPECT_FALSE(engine_error(result.error()).retryable);
  }
}

// Rows show a non-string "text" falling back to positionals, including a trailing empty one ("a b
// "), and an integer "text" with no positionals failing.
TEST(Options, RequiredTextOption) {
  const struct {
    std::map<std::string, Json> options;
    std::vector<std::string> positionals;
    std::optional<std::string> text;
  } cases[] = {
      {{{"text", "hi"}}, {"a"}, "hi"},
      {{{"text", ""}}, {"a"}, ""},
      {{{"text", true}}, {"a", "b", ""}, "a b "},
      {{{"text", 5}}, {}, std::nullopt},
      {{}, {"only"}, "only"},
      {{}, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto result = required_text_option(c.options, c.positionals, "Nothing to type.");
    if (c.text) {
      ASSERT_TRUE(result.ok());
      EXPECT_EQ(*result, *c.text);
    } else {
      ASSERT_THAT(result, ErrorIs("Nothing to type."));
      EXPECT_EQ(engine_error(result.error()).code, ErrorCode::INVALID_ARGUMENT);
    }
  }
}

}  // namespace
}  // namespace tw::control
