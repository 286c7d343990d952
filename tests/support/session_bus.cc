#include "tests/support/session_bus.h"

#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "tests/support/x_display.h"

namespace tw::testing {

SessionBus::SessionBus() {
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
  ChildProcess::Options quiet;
  quiet.null_stdin = true;
  // A test process that dies without its destructors takes its bus along.
  quiet.death_signal = SIGTERM;
  daemon_ = ChildProcess({"dbus-daemon", config_option, "--nofork", "--nosyslog"}, quiet);
  if (!wait_until([&] { return std::filesystem::exists(socket); }, 10)) {
    throw std::runtime_error("dbus-daemon did not listen on " + socket);
  }
  address_ = "unix:path=" + socket;
  setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
}

SessionBus::~SessionBus() {
  daemon_.stop();
}

}  // namespace tw::testing
