#include <windows.h>
#include <wtsapi32.h>

#include "app/control/session_api.h"

namespace tw::control {

namespace {

class WindowsSession final : public SessionApi {
 public:
  bool is_interactive_desktop() override {
    DWORD session_id = 0;
    if (!ProcessIdToSessionId(GetCurrentProcessId(), &session_id)) return false;
    LPWSTR buffer = nullptr;
    DWORD bytes = 0;
    if (!WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, session_id, WTSConnectState,
                                     &buffer, &bytes)) {
      return false;
    }
    if (buffer == nullptr) return false;
    if (bytes < sizeof(DWORD)) {
      WTSFreeMemory(buffer);
      return false;
    }
    DWORD state = 0;
    CopyMemory(&state, buffer, sizeof state);
    WTSFreeMemory(buffer);
    if (state != WTSActive) return false;
    // The secure desktop (lock screen, elevation prompt) cannot be opened by the process.
    HDESK desktop = OpenInputDesktop(0, FALSE, DESKTOP_READOBJECTS);
    if (desktop == nullptr) return false;
    return CloseDesktop(desktop) != FALSE;
  }

  TokenElevation token_elevation() override {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
    ::TOKEN_ELEVATION elevation{};
    DWORD size = 0;
    const bool elevation_ok =
        GetTokenInformation(token, ::TokenElevation, &elevation, sizeof elevation, &size) != FALSE;
    TOKEN_ELEVATION_TYPE type = TokenElevationTypeDefault;
    const bool type_ok =
        GetTokenInformation(token, TokenElevationType, &type, sizeof type, &size) != FALSE;
    CloseHandle(token);
    if (elevation_ok && elevation.TokenIsElevated != 0) return TokenElevation{true, true};
    // A split token of an administrator can be elevated through the prompt.
    return TokenElevation{false, type_ok && type == TokenElevationTypeLimited};
  }
};

}  // namespace

SessionApi& platform_session() {
  static WindowsSession session;
  return session;
}

}  // namespace tw::control
