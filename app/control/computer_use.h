#pragma once
// Whether native computer use works on this machine: an end-to-end probe that makes sure the
// control bridge is ready and runs the control client against it, as an agent would.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "base/os_error.h"
#include "base/owned_thread.h"
#include "base/result.h"

namespace tw::control {

struct NativeControlStatus {
  std::string state;
  std::optional<std::uint8_t> progress;
  std::optional<std::string> error;
  std::optional<std::string> version;
  std::optional<std::uint32_t> protocolVersion;

  static NativeControlStatus checking();
  static NativeControlStatus ready();
  static NativeControlStatus failed(std::string error);
  bool operator==(const NativeControlStatus&) const = default;
};

// The front end's record: keys in declaration order, not sorted.
nlohmann::ordered_json native_control_status_json(const NativeControlStatus& status);

// One permit; waiters are served in the order they arrived.
class ProbeLock {
 public:
  void lock();
  void unlock();
  // Callers queued behind the holder.
  std::size_t waiting() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable turn_;
  std::uint64_t next_ticket_ = 0;
  std::uint64_t serving_ = 0;
};

class StatusCell {
 public:
  void store(NativeControlStatus status);
  NativeControlStatus load() const;

 private:
  mutable std::shared_mutex mutex_;
  NativeControlStatus status_ = NativeControlStatus::checking();
};

// Shared by the shell's managed state ("computerUse") and every probe thread.
struct ComputerUseState {
  std::shared_ptr<StatusCell> status;
  std::shared_ptr<ProbeLock> probe_lock;
};

ComputerUseState create_computer_use_state();

// The bridge's state values as the probe reads them.
inline constexpr std::uint32_t kBridgeStateStopped = 0;
inline constexpr std::uint32_t kBridgeStateStarting = 1;
inline constexpr std::uint32_t kBridgeStateReady = 2;
inline constexpr std::uint32_t kBridgeStateFailed = 3;

// What the probe needs of the control bridge. The bridge lives above this library, so the
// shell hands in an adapter (BridgeControlFor below) over the real one.
class BridgeControl {
 public:
  virtual ~BridgeControl() = default;
  virtual std::uint32_t state() = 0;
  virtual void set_stopped() = 0;
  // Takes the server out of its slot, signals it to stop and waits for it to end. Nothing when
  // the slot was empty; the error text when the wait failed.
  virtual std::optional<Status> stop_taken_server() = 0;
  virtual Status start() = 0;
  // The error the bridge last failed with; ok while it has none.
  virtual Status failure() = 0;
};

// Adapts any bridge with state(), start(), take_server() (a server with an owned `thread`)
// and failure().
template <class Bridge>
class BridgeControlFor final : public BridgeControl {
 public:
  explicit BridgeControlFor(Bridge& bridge) : bridge_(bridge) {}
  std::uint32_t state() override { return bridge_.state().load(); }
  void set_stopped() override { bridge_.state().store(kBridgeStateStopped); }
  std::optional<Status> stop_taken_server() override {
    auto server = bridge_.take_server();
    if (!server) return std::nullopt;
    (void)server->thread.stop_and_join(ThreadDeadline::max());
    return Status();
  }
  Status start() override { return bridge_.start(); }
  Status failure() override { return bridge_.failure(); }

 private:
  Bridge& bridge_;
};

// The control client beside the running executable, else (development builds only) the one
// the build made in its own folder.
Result<std::string> control_client_path();
// That development fallback; empty in a release build.
std::string_view development_client_path();
// The same rule for a given executable path and development fallback ("" for none).
Result<std::string> control_client_path_for(const Result<std::string>& executable,
                                            std::string_view development_fallback);
// "tesselwickctl.exe" on Windows, "tesselwickctl" elsewhere.
std::string_view control_client_file_name();

inline constexpr std::string_view kNotRespondingText =
    "Tesselwick native control is not responding";

struct ProbeSettings {
  std::function<Result<std::string>()> client_path = [] { return control_client_path(); };
  std::function<std::string()> pipe_name;  // default: the process's control pipe name
  int bridge_waits = 50;
  std::chrono::milliseconds bridge_wait_interval{100};
  // A client that hangs must not hold the probe lock for ever.
  std::chrono::milliseconds client_deadline{30'000};
  std::function<void(std::chrono::milliseconds)> pause = [](std::chrono::milliseconds d) {
    std::this_thread::sleep_for(d);
  };
};

// Waits for the probe lock and holds it for the whole run; never fails.
NativeControlStatus probe_native_control(ProbeLock& lock, BridgeControl& bridge,
                                         const ProbeSettings& settings = {});

struct MonitorSettings {
  std::chrono::milliseconds period{5'000};
  // Returns early when stop is requested.
  std::function<void(std::chrono::milliseconds, std::stop_token)> pause;
};

// Probes, stores the result, waits a period after the probe ended, for as long as the thread
// lives. The shell keeps the thread until the application exits.
OwnedThread startup_native_control_probe(ComputerUseState state,
                                         std::shared_ptr<BridgeControl> bridge,
                                         ProbeSettings probe = {}, MonitorSettings monitor = {});

// Front-end commands. refresh answers null to the front end at once; the probe runs behind it
// on a thread of `tasks`.
void refresh_computer_use(ThreadGroup& tasks, const ComputerUseState& state,
                          std::shared_ptr<BridgeControl> bridge, ProbeSettings probe = {});
// Runs a probe of its own (after any probe in progress), stores and answers its result.
nlohmann::ordered_json get_computer_use_status(const ComputerUseState& state, BridgeControl& bridge,
                                               const ProbeSettings& probe = {});

}  // namespace tw::control
