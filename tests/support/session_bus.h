#pragma once
// A private D-Bus session bus for one test process, with no service activation, so suites never
// share a bus and nothing is started behind their back.

#include <string>

#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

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
  TempDir temp_{"tw-bus"};  // goes last, after the daemon
  std::string folder_ = temp_.path().string();
  std::string address_;
  ChildProcess daemon_;
};

}  // namespace tw::testing
