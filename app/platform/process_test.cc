#include "app/platform/process.h"

#include <gtest/gtest.h>

namespace tw {
namespace {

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
  EXPECT_EQ(windows_command_line("C:\\Program Files\\x.exe", {"y"}),
            "\"C:\\Program Files\\x.exe\" y");
}

}  // namespace
}  // namespace tw
