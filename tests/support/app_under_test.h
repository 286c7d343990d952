#pragma once
// tesselwick_app as a test starts it: one user's private folders, exactly the environment the
// test gives, standard output and error in files, and the process owned by the test (see
// ChildProcess), so a failed or crashed test never leaves the application running.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace tw::testing {

// One user's home, configuration, data, cache and runtime folders (each 0700) in a private
// folder.
class AppFolders {
 public:
  AppFolders();
  const std::filesystem::path& root() const { return temp_.path(); }
  std::filesystem::path home() const { return root() / "home"; }
  std::filesystem::path config() const { return root() / "config"; }
  std::filesystem::path data_home() const { return root() / "data"; }
  std::filesystem::path cache() const { return root() / "cache"; }
  std::filesystem::path runtime() const { return root() / "runtime"; }
  // The control endpoint of the application with that process id.
  std::filesystem::path control_socket(pid_t pid) const;

 private:
  TempDir temp_{"tw-e2e-app"};
};

// Points this process's HOME and XDG folders at them, for a test that runs the application in
// its own process.
void use_in_this_process(const AppFolders& folders);

// The whole environment of an application of that user, on that display and session bus.
std::vector<std::string> app_environment(const AppFolders& folders, const std::string& display,
                                         const std::string& bus_address);

class AppUnderTest {
 public:
  struct Options {
    std::vector<std::string> arguments;
    std::vector<std::string> environment;  // exactly these variables
    std::filesystem::path working_directory = "/";
  };

  // Starts `program`; its output goes to files in `folders.root()`.
  AppUnderTest(const std::string& program, const AppFolders& folders, Options options);

  pid_t pid() const { return process_.pid(); }
  bool running() { return process_.running(); }
  void signal(int signal_number) { process_.signal(signal_number); }
  // Waits for the end (up to `seconds`): the exit code, or -1 while it still runs.
  int exit_code(double seconds = 20);
  std::string out() const;
  std::string err() const;

 private:
  std::filesystem::path out_path_;
  std::filesystem::path err_path_;
  ChildProcess process_;
};

}  // namespace tw::testing
