#include <windows.h>

#include <cstdint>

#include "base/os_error.h"
#include "base/wake_event.h"

namespace tw::base {

Result<WakeEvent> WakeEvent::create() {
  // Manual reset: every wait sees it until it is cleared.
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (event == nullptr) return make_error(last_os_error_text());
  return WakeEvent(reinterpret_cast<std::intptr_t>(event));
}

void WakeEvent::raise() const {
  if (valid()) SetEvent(handle());
}

void WakeEvent::clear() const {
  if (valid()) ResetEvent(handle());
}

void* WakeEvent::handle() const {
  return reinterpret_cast<void*>(native_);
}

void WakeEvent::close() {
  if (valid()) CloseHandle(handle());
  native_ = kNone;
}

}  // namespace tw::base
