/*
 * Decides whether native computer use works. It waits for the control bridge, restarts the bridge
 * if it never became ready, and then runs the control client's bridge status command against the
 * control pipe. probe_native_control sends every probe through a first-come first-served ProbeLock
 * and turns a thrown std::exception into a failed status. The monitor thread, the refresh command
 * and the status command all go through probe_and_store, which writes each result into the shared
 * StatusCell that the front end reads.
 */
#include "app/control/computer_use.h"

#include <condition_variable>
#include <filesystem>
#include <utility>

#include "app/platform/process.h"
#include "base/pipe_name.h"
#include "base/utf8.h"
#include "base/utf8_path.h"
#include "base/version.h"
#include "protocol/frame.h"

// Development builds name a control client to fall back on (app/control/CMakeLists.txt); release
// builds leave it empty, so nothing planted at a path of the build machine can ever run.
#ifndef TESSELWICK_DEV_CLIENT_PATH
#define TESSELWICK_DEV_CLIENT_PATH ""
#endif

namespace tw::control {

namespace {

// Every status, whatever its state, reports the product and protocol versions; progress is left
// empty.
NativeControlStatus make_status(std::string state, std::optional<std::string> error) {
  NativeControlStatus status;
  status.state = std::move(state);
  status.error = std::move(error);
  status.version = std::string(kProductVersion);
  status.protocolVersion = CONTROL_PROTOCOL_VERSION;
  return status;
}

// The Unicode White_Space set: tab through carriage return, space, next line, no-break space, the
// space separators, and the line and paragraph separators.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Decodes the scalar value that starts at `i` of well-formed UTF-8; its length in `length`.
char32_t scalar_at(std::string_view text, std::size_t i, std::size_t& length) {
  const auto b = [&](std::size_t k) {
    return static_cast<char32_t>(static_cast<unsigned char>(text[k]));
  };
  const char32_t lead = b(i);
  if (lead < 0x80) {
    length = 1;
    return lead;
  }
  // Lead bytes below 0xE0 start two-byte sequences; for example, 0xC3 0xB6 gives (0x03 << 6) |
  // 0x36 = 0xF6.
  if (lead < 0xE0) {
    length = 2;
    return ((lead & 0x1F) << 6) | (b(i + 1) & 0x3F);
  }
  if (lead < 0xF0) {
    length = 3;
    return ((lead & 0x0F) << 12) | ((b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F);
  }
  length = 4;
  return ((lead & 0x07) << 18) | ((b(i + 1) & 0x3F) << 12) | ((b(i + 2) & 0x3F) << 6) |
         (b(i + 3) & 0x3F);
}

// Leading and trailing Unicode white space off well-formed UTF-8.
std::string trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t length = 0;
    if (!is_white_space(scalar_at(text, begin, length))) break;
    begin += length;
  }
  // `end` moves to just past each non-space scalar, so trailing space is dropped without walking
  // UTF-8 backwards; for "  ab\n", begin is 2, end is 4 and the result is "ab".
  std::size_t end = begin;
  for (std::size_t i = begin; i < text.size();) {
    std::size_t length = 0;
    const bool space = is_white_space(scalar_at(text, i, length));
    i += length;
    if (!space) end = i;
  }
  return std::string(text.substr(begin, end - begin));
}

// Runs `bridge status --json` with the pipe name in TESSELWICK_BRIDGE_SOCKET. Exit 0 means ready.
// Anything else fails with the client's trimmed stderr, or with the not-responding text when
// stderr is blank or the deadline passed.
NativeControlStatus run_client(const std::string& client, const std::string& pipe,
                               const ProbeSettings& settings) {
  ProcessOptions options;
  options.program = client;
  options.arguments = {"bridge", "status", "--json"};
  options.environment = {{"TESSELWICK_BRIDGE_SOCKET", pipe}};
  options.pipe_stdin = false;
  options.pipe_stdout = true;
  options.pipe_stderr = true;
  // On the deadline the client goes, with anything it started.
  options.own_process_group = true;
  options.kill_on_drop = true;
  auto run = run_process(options, settings.client_deadline);
  if (!run) return NativeControlStatus::failed(std::move(run).error().message);
  if (run->timed_out) return NativeControlStatus::failed(std::string(kNotRespondingText));
  if (run->exit_code == 0) return NativeControlStatus::ready();
  // The output is decoded before trimming because trim_white_space reads its input as well-formed
  // UTF-8.
  std::string text = trim_white_space(decode_utf8_lossy(run->err));
  if (text.empty()) text = kNotRespondingText;
  return NativeControlStatus::failed(std::move(text));
}

NativeControlStatus probe_holding_lock(BridgeControl& bridge, const ProbeSettings& settings) {
  // The client path is resolved before the bridge is touched, so a missing client fails with no
  // bridge calls or pauses.
  auto client = settings.client_path();
  if (!client) return NativeControlStatus::failed(std::move(client).error().message);
  const std::string pipe = settings.pipe_name ? settings.pipe_name() : control_pipe_name();

  // This first wait lasts only while the bridge is starting, up to bridge_waits pauses (by default
  // 50 × 100 ms); a failed or stopped bridge skips it.
  for (int i = 0; i < settings.bridge_waits && bridge.state() == kBridgeStateStarting; ++i) {
    settings.pause(settings.bridge_wait_interval);
  }
  if (bridge.state() != kBridgeStateReady) {
    // An empty slot (nullopt) or an ok status goes on to the restart; only a failed wait for the
    // old server ends the probe.
    if (auto stopped = bridge.stop_taken_server(); stopped && !*stopped) {
      return NativeControlStatus::failed(stopped->error().message);
    }
    bridge.set_stopped();
    if (auto started = bridge.start(); !started) {
      return NativeControlStatus::failed(started.error().message);
    }
    // A failed state does not end this wait early: the new server may still come up.
    for (int i = 0; i < settings.bridge_waits && bridge.state() != kBridgeStateReady; ++i) {
      settings.pause(settings.bridge_wait_interval);
    }
  }
  if (bridge.state() != kBridgeStateReady) {
    // A Status converts to true when ok. With no recorded failure the generic could-not-start text
    // is used; otherwise the bridge's own error is used.
    Status failed = bridge.failure();
    return NativeControlStatus::failed(failed ? "Tesselwick native control could not start"
                                              : std::move(failed).error().message);
  }
  return run_client(*client, pipe, settings);
}

// Stores every result, failures included, so the cell always holds the latest probe; `answer`
// receives the same status for callers that reply directly.
void probe_and_store(const ComputerUseState& state, BridgeControl& bridge,
                     const ProbeSettings& settings, NativeControlStatus* answer = nullptr) {
  NativeControlStatus status = probe_native_control(*state.probe_lock, bridge, settings);
  // The probe lock is released by now; only the status cell's lock is held here.
  state.status->store(status);
  if (answer != nullptr) *answer = std::move(status);
}

// Sleeps for `period` unless stop is requested first: the predicate never turns true, so wait_for
// returns only on timeout or stop. The local mutex guards nothing shared.
void pause_until_stopped(std::chrono::milliseconds period, std::stop_token stop) {
  std::mutex mutex;
  std::condition_variable_any wake;
  std::unique_lock lock(mutex);
  wake.wait_for(lock, stop, period, [] { return false; });
}

}  // namespace

NativeControlStatus NativeControlStatus::checking() {
  return make_status("checking", std::nullopt);
}

NativeControlStatus NativeControlStatus::ready() {
  return make_status("ready", std::nullopt);
}

NativeControlStatus NativeControlStatus::failed(std::string error) {
  return make_status("failed", std::move(error));
}

nlohmann::ordered_json native_control_status_json(const NativeControlStatus& status) {
  auto optional = [](const auto& value) -> nlohmann::ordered_json {
    if (!value) return nullptr;
    return *value;
  };
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["state"] = status.state;
  out["progress"] = optional(status.progress);
  out["error"] = optional(status.error);
  out["version"] = optional(status.version);
  out["protocolVersion"] = optional(status.protocolVersion);
  return out;
}

// A ticket lock: each caller takes the next number and waits until `serving_` reaches it, giving
// the arrival order that std::mutex does not promise.
void ProbeLock::lock() {
  std::unique_lock guard(mutex_);
  const std::uint64_t ticket = next_ticket_++;
  turn_.wait(guard, [&] { return serving_ == ticket; });
}

// Advances the ticket under the mutex, then wakes all waiters, because only the one holding the
// new ticket may proceed.
void ProbeLock::unlock() {
  {
    std::lock_guard guard(mutex_);
    ++serving_;
  }
  turn_.notify_all();
}

std::size_t ProbeLock::waiting() const {
  std::lock_guard guard(mutex_);
  // The difference counts the holder plus its waiters. With tickets 0 to 3 issued and 0 being
  // served, 4 are queued and 3 are waiting; 0 means the lock is free.
  const std::uint64_t queued = next_ticket_ - serving_;
  return queued == 0 ? 0 : static_cast<std::size_t>(queued - 1);
}

// Writers take the exclusive lock and readers the shared one, so a load never sees a half-written
// status.
void StatusCell::store(NativeControlStatus status) {
  std::unique_lock lock(mutex_);
  status_ = std::move(status);
}

NativeControlStatus StatusCell::load() const {
  std::shared_lock lock(mutex_);
  return status_;
}

ComputerUseState create_computer_use_state() {
  return ComputerUseState{std::make_shared<StatusCell>(), std::make_shared<ProbeLock>()};
}

// A regular file beside the executable is preferred. A non-empty development fallback is checked
// only when that file is absent. The error_code overloads make filesystem failures count as not
// found instead of throwing.
Result<std::string> control_client_path_for(const Result<std::string>& executable,
                                            std::string_view development_fallback) {
  namespace fs = std::filesystem;
  if (!executable) return executable.error();
  const fs::path folder = utf8_path(*executable).parent_path();
  // A bare file name has no parent folder, so there is nothing to look beside.
  if (folder.empty()) return make_error("The Tesselwick executable has no parent directory");
  std::error_code ec;
  const fs::path beside = folder / utf8_path(control_client_file_name());
  if (fs::is_regular_file(beside, ec)) return path_utf8(beside);
  if (!development_fallback.empty()) {
    const fs::path fallback = utf8_path(development_fallback);
    if (fs::is_regular_file(fallback, ec)) return path_utf8(fallback);
  }
  return make_error("The bundled Tesselwick control CLI is missing");
}

std::string_view development_client_path() {
  return TESSELWICK_DEV_CLIENT_PATH;
}

Result<std::string> control_client_path() {
  return control_client_path_for(current_executable_path(), development_client_path());
}

NativeControlStatus probe_native_control(ProbeLock& lock, BridgeControl& bridge,
                                         const ProbeSettings& settings) {
  // The lock is held for the whole probe, bridge waits and client run included, so concurrent
  // probes run one after another in arrival order.
  std::lock_guard guard(lock);
  try {
    return probe_holding_lock(bridge, settings);
  } catch (const std::exception& e) {
    return NativeControlStatus::failed(e.what());
  }
}

OwnedThread startup_native_control_probe(ComputerUseState state,
                                         std::shared_ptr<BridgeControl> bridge, ProbeSettings probe,
                                         MonitorSettings monitor) {
  // Without a pause function the monitor waits on the stop token, so stopping the thread cuts a
  // pause short.
  if (!monitor.pause) monitor.pause = pause_until_stopped;
  return OwnedThread(
      "tesselwick-control-probe",
      [state = std::move(state), bridge = std::move(bridge), probe = std::move(probe),
       monitor = std::move(monitor)](std::stop_token stop) {
        // Each round probes, stores, then pauses a full period counted from the end of the probe,
        // so rounds never overlap.
        while (!stop.stop_requested()) {
          try {
            probe_and_store(state, *bridge, probe);
          } catch (...) {
            // Out of memory for a status: the next round tries again.
          }
          monitor.pause(monitor.period, stop);
        }
      });
}

void refresh_computer_use(ThreadGroup& tasks, const ComputerUseState& state,
                          std::shared_ptr<BridgeControl> bridge, ProbeSettings probe) {
  try {
    // The spawned task only queues behind the probe lock; refresh returns without waiting for it.
    tasks.spawn("tesselwick-control-refresh",
                [state, bridge = std::move(bridge), probe = std::move(probe)](std::stop_token) {
                  try {
                    probe_and_store(state, *bridge, probe);
                  } catch (...) {
                  }
                });
  } catch (const std::system_error&) {
    // No thread for it: the monitor's next round updates the status anyway.
  }
}

// Runs on the caller's thread and blocks until earlier probes have finished and its own has run.
nlohmann::ordered_json get_computer_use_status(const ComputerUseState& state, BridgeControl& bridge,
                                               const ProbeSettings& probe) {
  NativeControlStatus status;
  probe_and_store(state, bridge, probe, &status);
  return native_control_status_json(status);
}

}  // namespace tw::control
