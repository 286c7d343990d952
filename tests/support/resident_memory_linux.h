#pragma once
// The test process's own memory as the kernel counts it (/proc/self/status), and its peak since
// the last reset: what a body held twice over shows as, whichever code holds it.

#include <fstream>
#include <string>

namespace tw::testing {

// A "<key>: <n> kB" line of /proc/self/status, -1 when there is none.
inline long status_kib(const std::string& key) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  }
  return -1;
}

inline long resident_kib() {
  return status_kib("VmRSS");
}

inline long peak_resident_kib() {
  return status_kib("VmHWM");
}

// The peak resident size starts again from the current one.
inline bool reset_peak_resident() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  clear.flush();
  return static_cast<bool>(clear);
}

}  // namespace tw::testing
