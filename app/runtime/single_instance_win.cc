// The guard is a named mutex in the session's namespace; its holder serves a named pipe of the
// same name (with the session id, since pipe names are machine-wide). A later launch that finds
// the mutex connects and writes one JSON line with its arguments and working directory; the
// holder answers "ok" once the launch is handed on.

#include <windows.h>

#include <condition_variable>
#include <mutex>

#include "app/runtime/single_instance.h"
#include "base/byte_stream.h"
#include "base/local_socket.h"
#include "base/os_error.h"
#include "base/owned_thread.h"
#include "base/user_security_win.h"
#include "base/wide_text.h"

namespace tw::runtime {

namespace {

constexpr std::size_t kMaxMessage = 256 * 1024;
constexpr std::chrono::milliseconds kPeerTimeout{2000};
constexpr std::chrono::milliseconds kAckTimeout{5000};

// Aborts a stream that has not finished its exchange in time; ends with the exchange.
class StreamDeadline {
 public:
  StreamDeadline(LocalStream& stream, std::chrono::milliseconds timeout)
      : thread_("tesselwick-stream-deadline", [this, &stream, timeout](std::stop_token) {
          std::unique_lock lock(mutex_);
          if (!done_changed_.wait_for(lock, timeout, [this] { return done_; })) stream.abort();
        }) {}
  ~StreamDeadline() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    done_changed_.notify_all();
  }
  StreamDeadline(const StreamDeadline&) = delete;
  StreamDeadline& operator=(const StreamDeadline&) = delete;

 private:
  std::mutex mutex_;
  std::condition_variable done_changed_;
  bool done_ = false;
  OwnedThread thread_;  // last: joined before the state it waits on goes
};

// Up to a line feed (not included); nothing on end, overflow or error.
std::optional<std::string> read_line(LocalStream& stream) {
  std::string line;
  char buffer[4096];
  for (;;) {
    auto got = stream.read_some(buffer, sizeof buffer);
    if (!got || *got == 0) return std::nullopt;
    line.append(buffer, *got);
    if (const auto end = line.find('\n'); end != std::string::npos) {
      line.resize(end);
      return line;
    }
    if (line.size() > kMaxMessage) return std::nullopt;
  }
}

std::string session_suffix() {
  DWORD session = 0;
  if (!ProcessIdToSessionId(GetCurrentProcessId(), &session)) return "";
  return "-" + std::to_string(session);
}

}  // namespace

struct SingleInstanceGuard::Impl {
  SingleInstanceOptions options;
  Handler handler;
  std::string mutex_name;
  std::string pipe_name;
  mutable std::mutex mutex;
  HANDLE guard = nullptr;
  OwnedThread thread;

  void resolve_names() {
    if (!mutex_name.empty()) return;
    mutex_name = "Local\\" + options.name;
    pipe_name = "\\\\.\\pipe\\" + options.name + session_suffix();
  }

  // True when this call created the mutex. Whoever holds a handle keeps it in existence, so an
  // instance that ended without releasing leaves nothing behind.
  Result<bool> try_lock() {
    const std::wstring name = to_wide(mutex_name);
    auto security = UserOnlySecurity::create(true);
    if (!security)
      return std::move(security).error().with_context("Could not create " + mutex_name);
    HANDLE created = CreateMutexW((*security)->attributes(), FALSE, name.c_str());
    if (created == nullptr) {
      // An elevated instance's mutex from before this fix refuses us: it exists all the same.
      if (GetLastError() == ERROR_ACCESS_DENIED) return false;
      return last_os_error().with_context("Could not create " + mutex_name);
    }
    if (GetLastError() == ERROR_ALREADY_EXISTS) {
      CloseHandle(created);
      return false;
    }
    guard = created;
    return true;
  }

  Status listen_now() {
    // A later launch may run unelevated while this instance runs elevated.
    auto server = create_local_server(pipe_name, {.admit_unelevated = true});
    if (!server) return std::move(server).error().with_context("Could not listen on " + pipe_name);
    thread = OwnedThread(
        "tesselwick-single-instance",
        [this, owned = std::move(*server)](std::stop_token stop) mutable { serve(*owned, stop); });
    return {};
  }

  void serve(LocalServer& server, std::stop_token stop) {
    while (!stop.stop_requested()) {
      auto accepted = server.accept(stop);
      if (!accepted) {
        // A failed instance is not the end of the guard; the next accept makes a new one.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      if (!*accepted) return;
      LocalStream& peer = ***accepted;
      std::stop_callback abort_on_stop(stop, [&peer] { peer.abort(); });
      std::optional<SecondLaunch> launch;
      {
        StreamDeadline deadline(peer, kPeerTimeout);
        if (auto line = read_line(peer)) launch = parse_launch_message(*line);
      }
      if (!launch) continue;
      try {
        handler(std::move(*launch));
      } catch (...) {
        // A forwarded launch must never end the guard.
      }
      StreamDeadline deadline(peer, kPeerTimeout);
      (void)write_all(peer, "ok\n", 3);
    }
  }

  // Forwarded when the holder acknowledged; false when it could not be reached.
  bool forward(const SecondLaunch& ours) {
    auto stream = connect_local(pipe_name);
    if (!stream) return false;
    // The holder brings its window forward; the system lets it only with our leave.
    if (const auto holder = (*stream)->peer_process_id()) AllowSetForegroundWindow(*holder);
    StreamDeadline deadline(**stream, kAckTimeout);
    const std::string message = launch_message(ours);
    if (!write_all(**stream, message.data(), message.size())) return false;
    const auto ack = read_line(**stream);
    return ack && *ack == "ok";
  }

  bool release() {
    if (guard == nullptr) return false;
    thread = OwnedThread();  // stopped and joined
    CloseHandle(guard);
    guard = nullptr;
    return true;
  }
};

SingleInstanceGuard::SingleInstanceGuard(SingleInstanceOptions options, Handler handler)
    : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  impl_->handler = std::move(handler);
}

SingleInstanceGuard::~SingleInstanceGuard() {
  release();
}

Result<InstanceRole> SingleInstanceGuard::acquire(const SecondLaunch& ours) {
  std::lock_guard lock(impl_->mutex);
  if (impl_->guard != nullptr) return InstanceRole::kPrimary;
  impl_->resolve_names();
  for (int attempt = 0; attempt < impl_->options.attempts; ++attempt) {
    auto taken = impl_->try_lock();
    if (!taken) return taken.error();
    if (*taken) {
      if (auto listening = impl_->listen_now(); !listening) {
        CloseHandle(impl_->guard);
        impl_->guard = nullptr;
        return listening.error();
      }
      return InstanceRole::kPrimary;
    }
    if (impl_->forward(ours)) return InstanceRole::kForwarded;
    std::this_thread::sleep_for(impl_->options.retry);
  }
  return make_error("Another Tesselwick instance holds " + impl_->mutex_name +
                    " but does not answer on " + impl_->pipe_name + ".");
}

Result<bool> SingleInstanceGuard::try_take() {
  std::lock_guard lock(impl_->mutex);
  if (impl_->guard != nullptr) return true;
  impl_->resolve_names();
  auto taken = impl_->try_lock();
  if (!taken || !*taken) return taken;
  if (auto listening = impl_->listen_now(); !listening) {
    CloseHandle(impl_->guard);
    impl_->guard = nullptr;
    return listening.error();
  }
  return true;
}

bool SingleInstanceGuard::release() {
  std::lock_guard lock(impl_->mutex);
  return impl_->release();
}

bool SingleInstanceGuard::held() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->guard != nullptr;
}

std::filesystem::path SingleInstanceGuard::lock_path() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->mutex_name;
}

std::filesystem::path SingleInstanceGuard::socket_path() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->pipe_name;
}

}  // namespace tw::runtime
