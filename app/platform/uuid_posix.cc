#include <sys/random.h>

#include <cerrno>

#include "app/platform/uuid.h"
#include "base/os_error.h"

namespace tw {

Status fill_random_bytes(std::uint8_t* out, std::size_t size) {
  while (size > 0) {
    const ssize_t got = getrandom(out, size, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return last_os_error();
    }
    out += got;
    size -= static_cast<std::size_t>(got);
  }
  return {};
}

}  // namespace tw
