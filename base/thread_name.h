#pragma once

#include <string>

namespace tw {

// Names the calling thread as far as the platform allows (Linux keeps the first 15 bytes).
void set_current_thread_name(const std::string& name);

}  // namespace tw
