/*
 * Switches the descriptors behind standard output and error to binary mode.
 */
#include <fcntl.h>
#include <io.h>

#include <cstdio>

#include "base/standard_streams.h"

namespace tw {

void use_binary_standard_streams() {
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
}

}  // namespace tw
