#pragma once
// Is the session interactive, and is the process elevated or able to become so.

#include <nlohmann/json.hpp>

namespace tw::control {

struct WindowsAccessStatus {
  bool elevated = false;
  bool canElevate = false;
  bool interactiveDesktop = false;
  bool screenCapture = false;
  bool uiAutomation = false;
  bool inputSynthesis = false;
};

struct TokenElevation {
  bool elevated = false;
  bool can_elevate = false;
};

class SessionApi {
 public:
  virtual ~SessionApi() = default;
  virtual bool is_interactive_desktop() = 0;
  virtual TokenElevation token_elevation() = 0;
};

// The platform's session (X display check on Linux; WTS + input desktop on Windows).
SessionApi& platform_session();

bool is_interactive_desktop();
WindowsAccessStatus query_windows_access(SessionApi& session = platform_session());
// The front end's record: keys in declaration order, not sorted.
nlohmann::ordered_json windows_access_json(const WindowsAccessStatus& status);

}  // namespace tw::control
