#pragma once
// A private D-Bus session bus for one test process, with no service activation, so suites never
// share a bus and nothing is started behind their back.

#include <sys/types.h>

#include <string>

namespace tw::testing {

class SessionBus {
 public:
  // Starts dbus-daemon on a socket in a temporary folder and sets DBUS_SESSION_BUS_ADDRESS.
  SessionBus();
  ~SessionBus();
  SessionBus(const SessionBus&) = delete;
  SessionBus& operator=(const SessionBus&) = delete;

  // "unix:path=…".
  const std::string& address() const { return address_; }

 private:
  std::string folder_;
  std::string address_;
  pid_t daemon_ = -1;
};

}  // namespace tw::testing
