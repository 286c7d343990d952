#include "app/platform/child_reaper.h"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/x_display.h"

namespace tw {
namespace {

// Our own child keeps its /proc entry, as a zombie, until someone waits for it.
bool reaped(unsigned long pid) {
  return !std::filesystem::exists("/proc/" + std::to_string(pid));
}

std::size_t thread_count() {
  std::size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    (void)entry;
    ++n;
  }
  return n;
}

Process sleeper(bool grouped) {
  ProcessOptions options;
  options.program = "sleep";
  options.arguments = {"30"};
  options.pipe_stdout = false;
  options.pipe_stderr = false;
  options.own_process_group = grouped;
  auto child = Process::spawn(options);
  EXPECT_TRUE(child) << child.error().message;
  return std::move(*child);
}

TEST(ChildReaper, OneThreadCollectsEveryChildLeftRunning) {
  std::vector<unsigned long> pids;
  pids.push_back(sleeper(false).pid());
  // The reaper runs now; no further child adds a thread.
  const std::size_t before = thread_count();
  // Dropped without a wait, handed over whole, and started by other means than Process.
  for (int i = 0; i < 4; ++i) {
    Process child = sleeper(false);
    pids.push_back(child.pid());
  }
  {
    Process grouped = sleeper(true);
    pids.push_back(grouped.pid());
    reap_when_done(std::move(grouped));
  }
  const pid_t forked = ::fork();
  ASSERT_GE(forked, 0);
  if (forked == 0) {
    ::pause();
    ::_exit(0);
  }
  pids.push_back(static_cast<unsigned long>(forked));
  reap_when_done(static_cast<unsigned long>(forked));

  EXPECT_LE(thread_count(), before);
  for (unsigned long pid : pids) EXPECT_FALSE(reaped(pid)) << pid;
  for (unsigned long pid : pids) ::kill(static_cast<pid_t>(pid), SIGTERM);
  for (unsigned long pid : pids) {
    EXPECT_TRUE(testing::wait_until([&] { return reaped(pid); })) << pid;
  }
  EXPECT_LE(thread_count(), before);
}

}  // namespace
}  // namespace tw
