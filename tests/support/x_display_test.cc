#include "tests/support/x_display.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

// Last: its macros clash with the test framework's names.
#include <X11/Xlib.h>

namespace tw::testing {
namespace {

bool display_answers(const std::string& name) {
  Display* d = XOpenDisplay(name.c_str());
  if (d == nullptr) return false;
  XCloseDisplay(d);
  return true;
}

// Gone, or a zombie that only its new parent has yet to reap.
bool process_ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string pid_field, name, state;
  if (!(stat >> pid_field >> name >> state)) return true;
  return state == "Z" || state == "X";
}

// A test process that dies without running a destructor takes its display with it.
TEST(XDisplay, EndsWithATestProcessThatDies) {
  int names[2];
  ASSERT_EQ(pipe(names), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(names[0]);
    auto* display = new XDisplay();  // never destroyed
    const std::string line = display->name() + "\n";
    (void)!write(names[1], line.data(), line.size());
    raise(SIGKILL);
  }
  close(names[1]);
  std::string name;
  char c = 0;
  while (read(names[0], &c, 1) == 1 && c != '\n') name += c;
  close(names[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status));
  ASSERT_FALSE(name.empty());
  EXPECT_TRUE(wait_until([&] { return !display_answers(name); }, 20)) << name << " still answers";
}

// Stopping a display stops what its programs started as well.
TEST(XDisplay, StopsTheWholeProcessGroupOfEachProgram) {
  const std::filesystem::path file =
      std::filesystem::temp_directory_path() / ("tw-x-display-" + std::to_string(getpid()));
  std::filesystem::remove(file);
  pid_t grandchild = -1;
  {
    XDisplay display(/*window_manager=*/false);
    display.spawn({"sh", "-c", "sleep 300 & echo $! > " + file.string() + "; wait"});
    ASSERT_TRUE(wait_until([&] {
      std::ifstream in(file);
      return static_cast<bool>(in >> grandchild);
    }));
  }
  std::filesystem::remove(file);
  EXPECT_TRUE(wait_until([&] { return process_ended(grandchild); }, 20));
}

}  // namespace
}  // namespace tw::testing
