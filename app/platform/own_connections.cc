/*
 * Keeps a process-wide multiset of marked local ports under one mutex. Each mark adds its port
 * when built and removes one copy on reset, and is_own_connection asks whether any copy remains.
 * Port 0 is never stored.
 */
#include "app/platform/own_connections.h"

#include <mutex>
#include <set>
#include <utility>

#include "base/owned_thread.h"

namespace tw {

namespace {

struct Marks {
  std::mutex mutex;
  std::multiset<std::uint16_t> ports;
};

// Sockets of detached relays may still close while the process exits.
Marks& marks() {
  return leak_forever<Marks>();
}

}  // namespace

OwnConnectionMark::OwnConnectionMark(std::uint16_t port) : port_(port) {
  if (port_ == 0) return;
  Marks& m = marks();
  std::lock_guard lock(m.mutex);
  m.ports.insert(port_);
}

// Leaves the source at 0, so its destructor removes nothing.
OwnConnectionMark::OwnConnectionMark(OwnConnectionMark&& other) noexcept
    : port_(std::exchange(other.port_, 0)) {}

OwnConnectionMark& OwnConnectionMark::operator=(OwnConnectionMark&& other) noexcept {
  if (this != &other) {
    reset();
    port_ = std::exchange(other.port_, 0);
  }
  return *this;
}

void OwnConnectionMark::reset() {
  if (port_ == 0) return;
  Marks& m = marks();
  std::lock_guard lock(m.mutex);
  // Erases one copy only, so another live mark on the same port keeps it marked.
  if (auto found = m.ports.find(port_); found != m.ports.end()) m.ports.erase(found);
  port_ = 0;
}

bool is_own_connection(std::uint16_t peer_port) {
  if (peer_port == 0) return false;
  Marks& m = marks();
  std::lock_guard lock(m.mutex);
  return m.ports.count(peer_port) != 0;
}

}  // namespace tw
