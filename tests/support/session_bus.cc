#include "tests/support/session_bus.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "tests/support/x_display.h"

namespace tw::testing {

SessionBus::SessionBus() {
  char pattern[] = "/tmp/tw-bus-XXXXXX";
  if (mkdtemp(pattern) == nullptr) throw std::runtime_error("cannot make the bus folder");
  folder_ = pattern;
  const std::string socket = folder_ + "/bus";
  const std::string config = folder_ + "/session.conf";
  std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus "
                           "Configuration 1.0//EN\" "
                           "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                           "<busconfig><type>session</type><listen>unix:path="
                        << socket
                        << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                           "<allow send_destination=\"*\" eavesdrop=\"true\"/>"
                           "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
  const std::string config_option = "--config-file=" + config;
  const char* argv[] = {"dbus-daemon", config_option.c_str(), "--nofork", "--nosyslog", nullptr};
  const pid_t parent = getpid();
  daemon_ = fork();
  if (daemon_ < 0) throw std::runtime_error("cannot start dbus-daemon");
  if (daemon_ == 0) {
    // A test process that dies without its destructors takes its bus along.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(1);
    const int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    execvp(argv[0], const_cast<char**>(argv));
    _exit(127);
  }
  if (!wait_until([&] { return std::filesystem::exists(socket); }, 10)) {
    throw std::runtime_error("dbus-daemon did not listen on " + socket);
  }
  address_ = "unix:path=" + socket;
  setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
}

SessionBus::~SessionBus() {
  if (daemon_ > 0) {
    kill(daemon_, SIGTERM);
    int status = 0;
    waitpid(daemon_, &status, 0);
  }
  std::error_code ignored;
  std::filesystem::remove_all(folder_, ignored);
}

}  // namespace tw::testing
