#include <pthread.h>

#include "base/thread_name.h"

namespace tw {

void set_current_thread_name(const std::string& name) {
  // The kernel refuses names of 16 bytes or more instead of cutting them.
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

}  // namespace tw
