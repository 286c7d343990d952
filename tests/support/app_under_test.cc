/*
 * Gives a test one user's private folders and starts the application with its output captured in
 * files. AppFolders makes the five folders under its temporary root. use_in_this_process points
 * the current process at those folders, and app_environment builds a child environment that points
 * at them. AppUnderTest builds the argv and ChildProcess options from those pieces, so the process
 * is stopped when the object goes, and out() and err() read the files back at any moment.
 */
#include "tests/support/app_under_test.h"

#include <stdlib.h>

#include <atomic>
#include <fstream>
#include <sstream>

namespace tw::testing {

namespace fs = std::filesystem;

namespace {

// Reads the whole file as bytes; a file that cannot be opened yields an empty string.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

AppFolders::AppFolders() {
  for (const auto& folder : {home(), config(), data_home(), cache(), runtime()}) {
    fs::create_directory(folder);
    // Replacing the permissions gives exactly 0700 whatever the umask was when create_directory
    // made the folder.
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
  }
}

fs::path AppFolders::control_socket(pid_t pid) const {
  // For example, pid 4321 gives runtime()/tesselwick-control-4321.
  return runtime() / ("tesselwick-control-" + std::to_string(pid));
}

void use_in_this_process(const AppFolders& folders) {
  setenv("HOME", folders.home().c_str(), 1);
  setenv("XDG_CONFIG_HOME", folders.config().c_str(), 1);
  setenv("XDG_DATA_HOME", folders.data_home().c_str(), 1);
  setenv("XDG_CACHE_HOME", folders.cache().c_str(), 1);
  setenv("XDG_RUNTIME_DIR", folders.runtime().c_str(), 1);
}

std::vector<std::string> app_environment(const AppFolders& folders, const std::string& display,
                                         const std::string& bus_address) {
  // These strings are the child's whole environment; NO_AT_BRIDGE=1 keeps GTK from connecting to
  // the accessibility bus.
  return {"PATH=/usr/bin:/bin",
          "DISPLAY=" + display,
          "HOME=" + folders.home().string(),
          "XDG_CONFIG_HOME=" + folders.config().string(),
          "XDG_DATA_HOME=" + folders.data_home().string(),
          "XDG_RUNTIME_DIR=" + folders.runtime().string(),
          "DBUS_SESSION_BUS_ADDRESS=" + bus_address,
          "NO_AT_BRIDGE=1"};
}

AppUnderTest::AppUnderTest(const std::string& program, const AppFolders& folders, Options options) {
  // The counter is shared by every launch in the process, so two launches on one AppFolders write
  // out-1/err-1 and then out-2/err-2 instead of overwriting each other.
  static std::atomic<int> launches{0};
  const std::string tag = std::to_string(++launches);
  out_path_ = folders.root() / ("out-" + tag);
  err_path_ = folders.root() / ("err-" + tag);
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), options.arguments.begin(), options.arguments.end());
  ChildProcess::Options child;
  child.quiet = false;
  child.null_stdin = true;
  child.environment = std::move(options.environment);
  child.working_directory = options.working_directory.string();
  child.stdout_file = out_path_.string();
  child.stderr_file = err_path_.string();
  // process_ was default-constructed with pid -1, so the stop() inside this move assignment does
  // nothing.
  process_ = ChildProcess(argv, std::move(child));
}

int AppUnderTest::exit_code(double seconds) {
  // An exit by signal comes back as 128 plus the signal number, not as -1.
  return process_.wait_exit(seconds).value_or(-1);
}

std::string AppUnderTest::out() const {
  return read_file(out_path_);
}

std::string AppUnderTest::err() const {
  return read_file(err_path_);
}

}  // namespace tw::testing
