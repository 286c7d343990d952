// Memory exhaustion, made real with an address-space limit.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>

#include "app/control/capture_api.h"
#include "app/control/capture_fake.h"

namespace tw::control {
namespace {

using testing::FakeCapture;

// In a child with a small address space the 128 MiB buffer of the largest capture cannot exist.
void capture_with_little_memory() {
  std::size_t pages = 0;
  std::FILE* statm = std::fopen("/proc/self/statm", "r");
  if (statm == nullptr || std::fscanf(statm, "%zu", &pages) != 1) std::exit(2);
  std::fclose(statm);
  const rlim_t room = pages * 4096 + (64u << 20);
  const rlimit limit{room, room};
  setrlimit(RLIMIT_AS, &limit);
  FakeCapture api;
  auto png = capture_screen_rect(api, 0, 0, 8192, 4096);
  const bool refused = !png.ok() &&
                       png.error().message == "Could not allocate the capture pixel buffer" &&
                       api.log.back() == "ReleaseDC(0,screen)";
  std::exit(refused ? 0 : 1);
}

TEST(CaptureScreenRect, OutOfMemoryIsAnErrorNotACrash) {
  // A fresh process: a child forked beside an earlier test's threads would report their memory
  // as leaked at its exit.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(capture_with_little_memory(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tw::control
