#pragma once
// Hands an address to the user's default handler.

#include <chrono>
#include <string>

#include "base/result.h"

namespace tw::runtime {

// How long open_and_confirm waits for the handler's verdict. A handler still running by then has
// handed the address to a program it keeps in the foreground (a browser it started), which
// counts as opened.
inline constexpr std::chrono::milliseconds kHandlerVerdictWait{5000};

// Started through an argument vector, never a shell; does not wait for the handler, so only a
// handler that cannot be started fails (the page's links wait for nothing).
Status open_with_default_handler(const std::string& url);

// The same, failing also when the handler could not open the address: Linux: xdg-open's exit
// status, which the child reaper collects while this waits at most `verdict_wait`; Windows:
// ShellExecuteEx's result.
Status open_and_confirm(const std::string& url,
                        std::chrono::milliseconds verdict_wait = kHandlerVerdictWait);

}  // namespace tw::runtime
