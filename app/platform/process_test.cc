/*
 * Checks two helpers with table-driven cases: windows_command_line, whose expected lines follow
 * the quoting that CommandLineToArgvW reads, and merge_environment, run once with an exact and
 * once with a case-ignoring name comparison. Each row pairs an input with the exact expected
 * result, so a new rule is one more row.
 */
#include "app/platform/process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

namespace tw {
namespace {

// For example, "C:\\my dir\\" holds a space, so it is quoted and its trailing backslash doubled,
// since a lone backslash would escape the closing quote; "C:\\dir\\" has no space and stays bare.
TEST(WindowsCommandLine, QuotesTheWayCommandLineToArgvWReads) {
  struct Case {
    std::vector<std::string> arguments;
    const char* line;
  } cases[] = {
      {{}, "prog"},
      {{"plain"}, "prog plain"},
      {{""}, "prog \"\""},
      {{"two words"}, "prog \"two words\""},
      {{"tab\there"}, "prog \"tab\there\""},
      {{"say \"hi\""}, "prog \"say \\\"hi\\\"\""},
      {{"a\"b"}, "prog a\\\"b"},
      {{"back\\\"quote"}, "prog back\\\\\\\"quote"},
      {{"C:\\dir\\"}, "prog C:\\dir\\"},
      {{"C:\\my dir\\"}, "prog \"C:\\my dir\\\\\""},
      {{"a\\\\b"}, "prog a\\\\b"},
      {{"-NoLogo", "-Command", "$x = 1; echo \"$x\""},
       "prog -NoLogo -Command \"$x = 1; echo \\\"$x\\\"\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(windows_command_line("prog", c.arguments), c.line);
  }
  // The program itself is quoted too when it holds a space.
  EXPECT_EQ(windows_command_line("C:\\Program Files\\x.exe", {"y"}),
            "\"C:\\Program Files\\x.exe\" y");
}

bool exact_name(std::string_view a, std::string_view b) {
  return a == b;
}

// Goes through unsigned char because std::tolower is undefined for negative values; passing both
// ends makes names of unequal length unequal.
bool name_ignoring_case(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

TEST(MergeEnvironment, AdditionsReplaceInPlaceDropDuplicatesOrComeLast) {
  using Entries = std::vector<std::string>;
  using Additions = std::vector<std::pair<std::string, std::string>>;
  const struct {
    Entries parent;
    Additions additions;
    // Decides whether case matters: "Path" and "PATH" stay two entries with exact_name but become
    // one with name_ignoring_case.
    bool (*same_name)(std::string_view, std::string_view);
    Entries child;
  } cases[] = {
      {{"A=1", "B=2"}, {}, exact_name, {"A=1", "B=2"}},
      {{"A=1", "B=2", "C=3"}, {{"B", "new=value"}}, exact_name, {"A=1", "B=new=value", "C=3"}},
      {{"A=1"}, {{"D", ""}}, exact_name, {"A=1", "D="}},
      {{"B=1", "A=2", "B=3"}, {{"B", "x"}}, exact_name, {"B=x", "A=2"}},
      {{"Path=a"}, {{"PATH", "b"}}, exact_name, {"Path=a", "PATH=b"}},
      {{"Path=a"}, {{"PATH", "b"}}, name_ignoring_case, {"PATH=b"}},
      {{"AB=1"}, {{"A", "2"}}, exact_name, {"AB=1", "A=2"}},
      // A drive entry's name is "=C:", not the empty name before its first "=".
      {{"=C:=C:\\dir", "A=1"}, {{"=C:", "D:\\"}}, exact_name, {"=C:=D:\\", "A=1"}},
      {{}, {{"A", "1"}, {"A", "2"}}, exact_name, {"A=2"}},
  };
  for (const auto& c : cases) {
    // The printed inputs tell which row failed.
    EXPECT_EQ(merge_environment(c.parent, c.additions, c.same_name), c.child)
        << ::testing::PrintToString(c.parent) << " + " << ::testing::PrintToString(c.additions);
  }
}

}  // namespace
}  // namespace tw
