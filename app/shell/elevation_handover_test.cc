/*
 * Checks the order of the guard and launch steps. The fake application and a recording launcher
 * write into one shared log, so the order of entries shows the order of calls. The check runs once
 * with a launcher that starts and once with one that declines.
 */
#include "app/shell/elevation_handover.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/runtime/app_fake.h"

namespace tw::shell {
namespace {

using ::testing::ElementsAre;

class RecordingLauncher final : public control::ElevationLauncher {
 public:
  // starts_ is the fixed answer to every launch, which lets one class play both outcomes.
  RecordingLauncher(std::vector<std::string>& log, bool starts) : log_(log), starts_(starts) {}
  Result<std::string> executable_path() override { return std::string("/opt/app"); }
  bool launch_elevated(const std::string& executable) override {
    log_.push_back("launch " + executable);
    return starts_;
  }

 private:
  std::vector<std::string>& log_;
  bool starts_;
};

TEST(GuardHandOver, TheGuardIsFreeBeforeTheNewProcessStartsAndTakenBackWhenNoneDid) {
  runtime::testing::FakeApp started_app;
  RecordingLauncher starts(started_app.log, true);
  GuardHandOverLauncher handing_over(started_app, starts);
  EXPECT_EQ(*handing_over.executable_path(), "/opt/app");
  EXPECT_TRUE(handing_over.launch_elevated("/opt/app"));
  EXPECT_THAT(started_app.log, ElementsAre("release guard", "launch /opt/app"));

  runtime::testing::FakeApp declined_app;
  RecordingLauncher declined(declined_app.log, false);
  GuardHandOverLauncher keeping(declined_app, declined);
  EXPECT_FALSE(keeping.launch_elevated("/opt/app"));
  // Only the declined launch adds the reacquire step, after the launch entry.
  EXPECT_THAT(declined_app.log, ElementsAre("release guard", "launch /opt/app", "reacquire guard"));
}

}  // namespace
}  // namespace tw::shell
