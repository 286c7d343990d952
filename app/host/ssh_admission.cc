/*
 * Admits connections that have not logged in, counting them in an atomic that tickets give back.
 */
#include "app/host/ssh_admission.h"

#include "app/host/ssh_server.h"

namespace tw::host {

AdmissionGate::AdmissionGate(std::size_t start, unsigned percent, std::size_t cap,
                             std::uint32_t seed)
    : start_(start), percent_(percent > 100 ? 100 : percent), cap_(cap), random_(seed) {}

AdmissionGate::AdmissionGate(const DesktopSshServerLimits& limits)
    : AdmissionGate(limits.early_drop_start, limits.early_drop_percent,
                    limits.max_unauthenticated) {}

std::optional<AdmissionTicket> AdmissionGate::admit(bool own) {
  if (own) return AdmissionTicket();
  // Only the accepting thread admits, so the count read here can only have fallen meanwhile.
  const std::size_t waiting = count_.load();
  if (waiting >= cap_) return std::nullopt;
  if (waiting >= start_) {
    const std::size_t span = cap_ - start_;
    // E.g. start 10, cap 20, percent 30 and 15 waiting: 30 + 70*5/10 = 65, so 65 in 100 draws are
    // refused.
    const std::size_t dropped =
        percent_ + (100 - percent_) * (waiting - start_) / (span == 0 ? 1 : span);
    std::lock_guard lock(random_mutex_);
    if (random_() % 100 < dropped) return std::nullopt;
  }
  count_.fetch_add(1);
  return AdmissionTicket(&count_);
}

}  // namespace tw::host
