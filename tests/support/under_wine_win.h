#pragma once
// Whether this Windows test program runs under wine, which differs from Windows in ways a test
// must allow for (named in the test that does).

#include <windows.h>

namespace tw::testing {

inline bool running_under_wine() {
  return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

}  // namespace tw::testing
