// Real processes: what a started program and the URL opener receive, and the Edge folder search.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/control/desktop_fake.h"
#include "app/control/launch_api.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "tests/support/x_display.h"

namespace tw::control {
namespace {

namespace fs = std::filesystem;

using tw::testing::TempDir;

std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A program that writes its arguments, one per line, into `log`.
void write_recorder(const fs::path& program, const fs::path& log) {
  std::ofstream(program) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '"
                         << log.string() << ".part'\nmv '" << log.string() << ".part' '"
                         << log.string() << "'\n";
  fs::permissions(program, fs::perms::owner_all);
}

using tw::testing::ScopedEnv;

TEST(PosixLaunch, ProgramsGetTheirParametersSplitAndNeverSeeAShell) {
  TempDir dir;
  write_recorder(dir.path() / "recorder", dir.path() / "args");
  LaunchApi& api = *platform_launch();
  const ShellExecution started = api.shell_execute(
      (dir.path() / "recorder").string(),
      "one \"two words\" $(touch " + (dir.path() / "pwned").string() + ") `x` ; |");
  ASSERT_TRUE(started.call.ok);
  EXPECT_GT(api.process_id(started.process), 0u);
  EXPECT_TRUE(api.close_handle(started.process).ok);
  ASSERT_TRUE(tw::testing::wait_until([&] { return fs::exists(dir.path() / "args"); }));
  EXPECT_EQ(read_file(dir.path() / "args"),
            "one\ntwo words\n$(touch\n" + (dir.path() / "pwned").string() + ")\n`x`\n;\n|\n");
  EXPECT_FALSE(fs::exists(dir.path() / "pwned"));

  const ShellExecution missing = api.shell_execute("tw-no-such-program", std::nullopt);
  EXPECT_FALSE(missing.call.ok);
  EXPECT_EQ(missing.call.last_error, static_cast<unsigned long>(ENOENT));
}

TEST(PosixLaunch, BrowserOpenGivesTheOpenerTheUrlAsOneArgument) {
  TempDir dir;
  write_recorder(dir.path() / "xdg-open", dir.path() / "args");
  ScopedEnv path("PATH", dir.path().string() + ":" + getenv("PATH"));
  testing::FakeDesktop d;
  d.desktop.launch = platform_launch();
  const std::string url = "https://example.test/a b?q=\"x\"&y=<z>;$(id)";
  const Json reply = d.call("browser", {"open", "--url", url});
  ASSERT_EQ(testing::message_of(reply), "ok");
  EXPECT_EQ(reply["data"]["url"], url);
  EXPECT_GT(reply["data"]["pid"].get<int>(), 0);
  ASSERT_TRUE(tw::testing::wait_until([&] { return fs::exists(dir.path() / "args"); }));
  EXPECT_EQ(read_file(dir.path() / "args"),
            "https://example.test/a%20b?q=%22x%22&y=%3Cz%3E;$(id)\n");
}

TEST(FindMsedge, ListsTheProgramFilesFoldersThatHoldIt) {
  TempDir dir;
  const fs::path with = dir.path() / "with";
  const fs::path folder_named = dir.path() / "folder";
  const fs::path linked = dir.path() / "linked";
  const fs::path app = fs::path("Microsoft") / "Edge" / "Application";
  fs::create_directories(with / app);
  std::ofstream(with / app / "msedge.exe") << "MZ";
  fs::create_directories(folder_named / app / "msedge.exe");
  fs::create_directories(linked / app);
  fs::create_symlink(with / app / "msedge.exe", linked / app / "msedge.exe");

  using V = std::optional<std::string>;
  const struct {
    V program_files, program_files_x86;
    std::vector<fs::path> found;
  } cases[] = {
      {std::nullopt, std::nullopt, {}},
      {with.string(), std::nullopt, {with / app}},
      {std::nullopt, with.string(), {with / app}},
      {with.string(), with.string(), {with / app, with / app}},
      {folder_named.string(), linked.string(), {}},
      {(dir.path() / "absent").string(), with.string(), {with / app}},
  };
  for (const auto& c : cases) {
    ScopedEnv a("ProgramFiles", c.program_files);
    ScopedEnv b("ProgramFiles(x86)", c.program_files_x86);
    EXPECT_EQ(find_msedge(), c.found);
  }
}

}  // namespace
}  // namespace tw::control
