/*
 * Backs WakeEvent on POSIX with an eventfd. A raise adds 1 to its counter, a clear reads the
 * counter back to zero, and the descriptor is readable whenever the counter is nonzero.
 */
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

#include "base/os_error.h"
#include "base/wake_event.h"

namespace tw {

Result<WakeEvent> WakeEvent::create() {
  // Non-blocking, so a clear on a lowered event returns at once instead of waiting; close-on-exec
  // keeps the descriptor out of child programs.
  const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return last_os_error();
  return WakeEvent(fd);
}

void WakeEvent::raise() const {
  if (!valid()) return;
  const std::uint64_t one = 1;
  // Only a counter at its limit refuses, and that one is raised already.
  (void)!::write(fd(), &one, sizeof one);
}

void WakeEvent::clear() const {
  if (!valid()) return;
  std::uint64_t count = 0;
  (void)!::read(fd(), &count, sizeof count);
}

bool WakeEvent::wait(int timeout_ms) const {
  // An empty event polls fd -1, which poll ignores, so the call waits out the timeout and returns
  // false.
  pollfd fd{valid() ? this->fd() : -1, POLLIN, 0};
  return ::poll(&fd, 1, timeout_ms) == 1 && (fd.revents & POLLIN) != 0;
}

void WakeEvent::close() {
  if (valid()) ::close(fd());
  native_ = kNone;
}

}  // namespace tw
