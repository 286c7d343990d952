#include <windows.h>
// windows.h first: bcrypt.h relies on its types.
#include <bcrypt.h>

#include "app/platform/uuid.h"
#include "base/os_error.h"

namespace tw {

Status fill_random_bytes(std::uint8_t* out, std::size_t size) {
  while (size > 0) {
    const ULONG chunk = size > 0x10000000 ? 0x10000000UL : static_cast<ULONG>(size);
    const NTSTATUS status = BCryptGenRandom(nullptr, out, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (status < 0) {
      return make_error("The system random number generator failed (status " +
                        std::to_string(static_cast<unsigned long>(status)) + ").");
    }
    out += chunk;
    size -= chunk;
  }
  return {};
}

}  // namespace tw
