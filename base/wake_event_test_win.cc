/*
 * Tests on Windows that an event stays signalled after repeated raises until one clear, and that a
 * raise from another thread ends an infinite wait. Both tests observe the event through
 * WaitForSingleObject on its handle.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include <thread>

#include "base/wake_event.h"

namespace tw::base {
namespace {

bool signalled(const WakeEvent& wake, DWORD timeout_ms) {
  // A zero timeout only checks the current state and does not block.
  return WaitForSingleObject(wake.handle(), timeout_ms) == WAIT_OBJECT_0;
}

TEST(WakeEvent, StaysRaisedUntilClearedHoweverOftenRaised) {
  auto wake = WakeEvent::create();
  ASSERT_TRUE(wake.ok()) << wake.error().message;
  EXPECT_FALSE(signalled(*wake, 0));
  wake->raise();
  wake->raise();
  EXPECT_TRUE(signalled(*wake, 0));
  EXPECT_TRUE(signalled(*wake, 0));
  wake->clear();
  EXPECT_FALSE(signalled(*wake, 0));
}

TEST(WakeEvent, RaiseFromAnotherThreadEndsABlockedWait) {
  auto wake = WakeEvent::create();
  ASSERT_TRUE(wake.ok());
  std::jthread raiser([&] { wake->raise(); });
  EXPECT_TRUE(signalled(*wake, INFINITE));
}

}  // namespace
}  // namespace tw::base
