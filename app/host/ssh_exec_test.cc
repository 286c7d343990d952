/*
 * Tests the search-path split and join, the shell lookup and its arguments, and
 * exec_process_options. The PATH and the program are passed in, so the results do not depend on
 * the machine running the tests. The exception is the lookup test, which changes the process's
 * current directory for a while.
 */
#include "app/host/ssh_exec.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/host/powershell.h"
#include "tests/support/process_environment.h"
#include "tests/support/temp_dir.h"

namespace tw::host {
namespace {

using tw::testing::env_value;

namespace fs = std::filesystem;

// Windows splits on ';' and honours double quotes around an entry; POSIX splits on ':' and treats
// quotes as ordinary characters.
constexpr SearchPathSyntax kWindows{';', true};
constexpr SearchPathSyntax kPosix{':', false};

TEST(SearchPath, SplitsAndJoinsByEachPlatformsRules) {
  using V = std::vector<std::string>;
  EXPECT_EQ(split_search_path(std::nullopt, kWindows), V{""});
  EXPECT_EQ(split_search_path("", kWindows), V{""});
  // The quoted entry keeps its ';', the doubled ';' gives an empty entry, and the trailing ';'
  // gives one more empty entry, five in all.
  EXPECT_EQ(split_search_path(R"(C:\a;"C:\b;c";;D:\d;)", kWindows),
            (V{R"(C:\a)", R"(C:\b;c)", "", R"(D:\d)", ""}));
  // With no quoting on POSIX, "/b:c" inside quotes still splits into two entries, and each keeps
  // its quote character.
  EXPECT_EQ(split_search_path(R"(/a:"/b:c")", kPosix), (V{"/a", R"("/b)", R"(c")"}));
  EXPECT_EQ(split_search_path("/a::/b:", kPosix), (V{"/a", "", "/b", ""}));

  // An entry that contains the separator is written back in quotes; the trailing empty entry
  // leaves a final ';'.
  EXPECT_EQ(join_search_path({R"(C:\a)", R"(C:\b;c)", ""}, kWindows), R"(C:\a;"C:\b;c";)");
  // A quote inside a Windows entry cannot be written, so the whole join fails.
  EXPECT_EQ(join_search_path({R"(C:\a)", R"(C:\"b")"}, kWindows), std::nullopt);
  EXPECT_EQ(join_search_path({"/a", R"(/"b")", ""}, kPosix), R"(/a:/"b":)");
  // A ':' inside a POSIX entry cannot be written either, since POSIX has no quoting.
  EXPECT_EQ(join_search_path({"/a", "/b:c"}, kPosix), std::nullopt);
}

using tw::testing::TempDir;

TEST(FindPowershell, TakesThePlatformFileFromPathElseTheFallback) {
  TempDir tmp;
  const fs::path with_file = tmp.path() / "with";
  const fs::path with_folder = tmp.path() / "folder";
  fs::create_directories(with_file);
  // A folder that bears the shell's file name must not count as a match, so the lookup has to find
  // a file.
  fs::create_directories(with_folder / powershell_file_name());
  std::ofstream(with_file / powershell_file_name()) << "";
  const std::string sep(1, platform_search_path_syntax().separator);
  const std::string file(powershell_file_name());
  const std::string fallback(fallback_shell());

  // The first entry holds only the folder, the second the file. The result is the bare file name,
  // not its full path.
  EXPECT_EQ(find_powershell_on(with_folder.string() + sep + with_file.string()), file);
  EXPECT_EQ(find_powershell_on(with_folder.string()), fallback);
  EXPECT_EQ(find_powershell_on(tmp.path().string()), fallback);

  // No PATH, or an empty entry: the current directory is tested.
  const fs::path old = fs::current_path();
  // The current directory is changed here and set back at the end, because an absent PATH or an
  // empty entry stands for that directory.
  fs::current_path(with_file);
  EXPECT_EQ(find_powershell_on(std::nullopt), file);
  // The trailing separator yields an empty entry, which is tested against the current directory.
  EXPECT_EQ(find_powershell_on(with_folder.string() + sep), file);
  fs::current_path(with_folder);
  EXPECT_EQ(find_powershell_on(std::nullopt), fallback);
  fs::current_path(old);
}

TEST(ShellArguments, PowerShellSwitchesWithThePrefixOrTheFallbackShell) {
  // The prefix's length is pinned at 81 bytes, so any change to the prefix shows up here.
  EXPECT_EQ(kUtf8OutputPrefix.size(), 81u);
  const std::vector<std::string> expected{"-NoLogo", "-NoProfile", "-NonInteractive", "-Command",
                                          std::string(kUtf8OutputPrefix) + "tesselwickctl see"};
  EXPECT_EQ(shell_arguments(powershell_file_name(), "tesselwickctl see"), expected);
  // With an empty command, the last argument is the prefix alone.
  EXPECT_EQ(shell_arguments(powershell_file_name(), "").back(), kUtf8OutputPrefix);
  // The POSIX shell case runs only where /bin/sh is the fallback.
  if (fallback_shell() == "/bin/sh") {
    EXPECT_EQ(shell_arguments("/bin/sh", "echo 'a b'"),
              (std::vector<std::string>{"-c", "echo 'a b'"}));
  }
}

TEST(ExecProcessOptions, BridgeVariablesAndPathFollowTheClientPath) {
  const char sep = platform_search_path_syntax().separator;
  const std::string s(1, sep);
  // The fields in order are the control socket, the client path, and the function that lists the
  // Edge folders.
  ExecContext context{"/run/tesselwick-control-42", "/opt/tw/bin/tesselwickctl", [] {
                        return std::vector<std::string>{"/edge/a", "/edge/b"};
                      }};
  const std::string program(powershell_file_name());

  auto options = exec_process_options("echo \xFF", context, program, "/usr/bin" + s + "/bin");
  EXPECT_EQ(options.program, program);
  EXPECT_EQ(options.arguments.back(), std::string(kUtf8OutputPrefix) + "echo \xEF\xBF\xBD");
  EXPECT_TRUE(options.pipe_stdin && options.pipe_stdout && options.pipe_stderr);
  EXPECT_TRUE(options.own_process_group);
  EXPECT_TRUE(options.kill_on_drop);
  ASSERT_EQ(options.environment.size(), 3u);
  using Entry = std::pair<std::string, std::string>;
  EXPECT_EQ(options.environment[0], Entry("TESSELWICK_BRIDGE_CLI", "/opt/tw/bin/tesselwickctl"));
  EXPECT_EQ(options.environment[1],
            Entry("TESSELWICK_BRIDGE_SOCKET", "/run/tesselwick-control-42"));
  EXPECT_EQ(options.environment[2].first, "PATH");
  // The order is the client's folder, then the Edge folders in the order they were listed, then
  // the inherited entries.
  EXPECT_EQ(options.environment[2].second,
            "/opt/tw/bin" + s + "/edge/a" + s + "/edge/b" + s + "/usr/bin" + s + "/bin");

  // No PATH in the application: the value ends with the separator (one empty entry).
  EXPECT_EQ(env_value(exec_process_options("", context, program, std::nullopt), "PATH"),
            "/opt/tw/bin" + s + "/edge/a" + s + "/edge/b" + s);

  // A value that cannot be written leaves the inherited PATH.
  ExecContext bad = context;
  // Each platform's character that cannot be written: a quote for Windows, a ':' for POSIX.
  const std::string bad_char = sep == ';' ? "\"" : ":";
  bad.edge_folders = [bad_char] { return std::vector<std::string>{"/e" + bad_char + "x"}; };
  const auto unbuildable = exec_process_options("", bad, program, "/bin");
  // Only the two bridge variables remain; the unwritable PATH is left out.
  EXPECT_EQ(unbuildable.environment.size(), 2u);
  EXPECT_EQ(env_value(unbuildable, "PATH"), std::nullopt);

  // A client path without a folder: the two variables, no PATH.
  ExecContext bare = context;
  // A client path without a folder part.
  bare.cli_path = "tesselwickctl";
  EXPECT_EQ(exec_process_options("", bare, program, "/bin").environment.size(), 2u);

  // No client: none of the three.
  ExecContext none = context;
  none.cli_path.reset();
  EXPECT_TRUE(exec_process_options("", none, program, "/bin").environment.empty());
}

}  // namespace
}  // namespace tw::host
