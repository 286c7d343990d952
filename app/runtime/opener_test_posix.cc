// The default handler as the system starts it: a stand-in xdg-open on PATH that records its
// arguments and ends the way each case says.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "app/runtime/opener.h"
#include "tests/support/matchers.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_until.h"

namespace tw::runtime {
namespace {

namespace fs = std::filesystem;

constexpr const char* kAddress = "https://sign-in.example/device?code=AB-CD&x=$(id)";

// An xdg-open in `folder` that writes its arguments to `folder`/args, then runs `rest`.
void write_handler(const fs::path& folder, const std::string& rest) {
  std::ofstream(folder / "xdg-open")
      << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << (folder / "args").string() << "'\n"
      << rest << "\n";
  fs::permissions(folder / "xdg-open", fs::perms::owner_all);
}

std::string args_of(const fs::path& folder) {
  std::ifstream in(folder / "args");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(OpenAndConfirm, TheHandlersExitStatusIsTheVerdict) {
  const struct {
    const char* ending;
    std::optional<std::string> error;
  } cases[] = {
      {"exit 0", std::nullopt},
      // xdg-open's "no method available for opening": what a desktop without a browser gives.
      {"exit 3", "xdg-open could not open the address (exit status 3)"},
      {"exit 4", "xdg-open could not open the address (exit status 4)"},
      {"kill -KILL $$", "xdg-open could not open the address (exit status 137)"},
  };
  for (const auto& c : cases) {
    tw::testing::TempDir folder;
    write_handler(folder.path(), c.ending);
    tw::testing::ScopedEnv path("PATH", folder.path().string() + ":/usr/bin:/bin");
    const Status opened = open_and_confirm(kAddress);
    if (c.error) {
      EXPECT_THAT(opened, tw::testing::ErrorIs(*c.error)) << c.ending;
    } else {
      EXPECT_THAT(opened, tw::testing::IsOk()) << c.ending;
    }
    EXPECT_EQ(args_of(folder.path()), std::string(kAddress) + "\n") << c.ending;
  }
}

TEST(OpenAndConfirm, AHandlerStillRunningAfterTheWaitCountsAsOpened) {
  tw::testing::TempDir folder;
  const fs::path release = folder.path() / "release";
  ASSERT_EQ(::mkfifo(release.c_str(), 0600), 0);
  // A browser kept in the foreground: it ends (with a failure) only once the test lets it.
  write_handler(folder.path(), "read line < '" + release.string() + "'\ntouch '" +
                                   (folder.path() / "ended").string() + "'\nexit 3");
  tw::testing::ScopedEnv path("PATH", folder.path().string() + ":/usr/bin:/bin");
  // The wait's length is what this tests: the handler cannot end before the release below.
  EXPECT_THAT(open_and_confirm(kAddress, std::chrono::milliseconds(200)), tw::testing::IsOk());
  std::ofstream(release) << "go\n";
  EXPECT_TRUE(tw::testing::wait_until([&] { return fs::exists(folder.path() / "ended"); }));
}

TEST(OpenWithDefaultHandler, AMissingHandlerFailsEitherWay) {
  tw::testing::TempDir folder;
  tw::testing::ScopedEnv path("PATH", folder.path().string());
  EXPECT_THAT(open_with_default_handler(kAddress), tw::testing::ErrorIs("program not found"));
  EXPECT_THAT(open_and_confirm(kAddress), tw::testing::ErrorIs("program not found"));
}

}  // namespace
}  // namespace tw::runtime
