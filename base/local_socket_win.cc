// The control endpoint as a named pipe: overlapped instances, one per connection, and a DACL that
// admits only the current user and SYSTEM (the default descriptor would admit every local user).
#include <windows.h>

#include <aclapi.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <utility>
#include <vector>

#include "base/local_socket.h"
#include "base/os_error.h"
#include "base/pipe_name.h"
#include "base/unique_handle_win.h"
#include "base/user_security_win.h"

namespace tw {
namespace {

constexpr DWORD kPipeBufferBytes = 65'536;
// How long a client waits for a free instance when all are busy.
constexpr std::chrono::milliseconds kBusyPipeWait{10'000};

using Handle = UniqueHandle;

Error os_error(DWORD code) {
  return tw::os_error(static_cast<int>(code));
}

Result<Handle> make_event() {
  Handle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!event) return last_os_error();
  return event;
}

Result<std::wstring> widen(const std::string& text) {
  if (text.empty()) return std::wstring();
  const int length = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(),
                                         static_cast<int>(text.size()), nullptr, 0);
  if (length <= 0) return last_os_error();
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                      wide.data(), length);
  return wide;
}

Result<Handle> create_pipe_instance(const std::wstring& name, bool first,
                                    UserOnlySecurity& security) {
  DWORD open_mode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED;
  if (first) open_mode |= FILE_FLAG_FIRST_PIPE_INSTANCE;
  Handle pipe(CreateNamedPipeW(
      name.c_str(), open_mode,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
      PIPE_UNLIMITED_INSTANCES, kPipeBufferBytes, kPipeBufferBytes, 0, security.attributes()));
  if (!pipe) return last_os_error();
  return pipe;
}

// One connected pipe handle (either end). Every operation is overlapped and waits together
// with the abort event, so abort() unblocks a read or write from any thread.
class PipeStream final : public LocalStream {
 public:
  PipeStream(Handle pipe, bool client_end, Handle read_event, Handle write_event,
             Handle abort_event)
      : pipe_(std::move(pipe)),
        client_end_(client_end),
        read_event_(std::move(read_event)),
        write_event_(std::move(write_event)),
        abort_event_(std::move(abort_event)) {}

  static Result<std::unique_ptr<LocalStream>> wrap(Handle pipe, bool client_end) {
    TW_ASSIGN_OR_RETURN(auto read_event, make_event());
    TW_ASSIGN_OR_RETURN(auto write_event, make_event());
    TW_ASSIGN_OR_RETURN(auto abort_event, make_event());
    return std::unique_ptr<LocalStream>(
        new PipeStream(std::move(pipe), client_end, std::move(read_event), std::move(write_event),
                       std::move(abort_event)));
  }

  Result<std::size_t> read_some(char* data, std::size_t size) override {
    if (size == 0) return std::size_t{0};
    DWORD bytes = 0;
    const DWORD error = transfer(read_event_.get(), bytes, [&](OVERLAPPED* ov) {
      return ReadFile(pipe_.get(), data, clamp(size), nullptr, ov);
    });
    if (error == ERROR_SUCCESS) return std::size_t{bytes};
    // The other end closed its handle: the stream has ended.
    if (error == ERROR_BROKEN_PIPE || error == ERROR_PIPE_NOT_CONNECTED || error == ERROR_NO_DATA) {
      return std::size_t{0};
    }
    return os_error(error);
  }

  Result<std::size_t> write_some(const char* data, std::size_t size) override {
    if (size == 0) return std::size_t{0};
    DWORD bytes = 0;
    const DWORD error = transfer(write_event_.get(), bytes, [&](OVERLAPPED* ov) {
      return WriteFile(pipe_.get(), data, clamp(size), nullptr, ov);
    });
    if (error != ERROR_SUCCESS) return os_error(error);
    return std::size_t{bytes};
  }

  std::optional<unsigned long> peer_process_id() const override {
    ULONG pid = 0;
    const bool got = client_end_ ? GetNamedPipeServerProcessId(pipe_.get(), &pid)
                                 : GetNamedPipeClientProcessId(pipe_.get(), &pid);
    if (!got) return std::nullopt;
    return pid;
  }

  void abort() override {
    aborted_.store(true);
    SetEvent(abort_event_.get());
    CancelIoEx(pipe_.get(), nullptr);
  }

 private:
  static constexpr DWORD kMaxTransfer = 1u << 30;

  static DWORD clamp(std::size_t size) {
    return size > kMaxTransfer ? kMaxTransfer : static_cast<DWORD>(size);
  }

  // Starts one overlapped operation and waits for it or for abort(); the error code or 0.
  template <class Start>
  DWORD transfer(HANDLE event, DWORD& bytes, Start start) {
    if (aborted_.load()) return ERROR_OPERATION_ABORTED;
    OVERLAPPED ov{};
    ov.hEvent = event;
    ResetEvent(event);
    if (!start(&ov)) {
      const DWORD error = GetLastError();
      if (error != ERROR_IO_PENDING) return error;
      const HANDLE waits[2] = {event, abort_event_.get()};
      if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0) {
        CancelIoEx(pipe_.get(), &ov);
      }
    }
    // Also waits out a cancelled operation, since `ov` must outlive it.
    if (!GetOverlappedResult(pipe_.get(), &ov, &bytes, TRUE)) return GetLastError();
    return ERROR_SUCCESS;
  }

  Handle pipe_;
  bool client_end_;
  Handle read_event_;
  Handle write_event_;
  Handle abort_event_;
  std::atomic<bool> aborted_{false};
};

// One listening instance with its connect wait outstanding.
class Listener {
 public:
  explicit Listener(Handle pipe, Handle event) : pipe_(std::move(pipe)), event_(std::move(event)) {
    ov_.hEvent = event_.get();
  }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  // `ov_` must outlive a connect wait that is still outstanding.
  ~Listener() {
    if (!pending_) return;
    CancelIoEx(pipe_.get(), &ov_);
    DWORD ignored = 0;
    GetOverlappedResult(pipe_.get(), &ov_, &ignored, TRUE);
  }

  HANDLE event() const { return event_.get(); }
  bool connected() const { return connected_; }
  Handle take() { return std::move(pipe_); }

  Status start() {
    ResetEvent(event_.get());
    if (ConnectNamedPipe(pipe_.get(), &ov_)) {
      connected_ = true;
      return {};
    }
    switch (const DWORD error = GetLastError()) {
      // A client that connected before the wait started, or already left: handed over like
      // any other, so its stream simply ends; failing here would take the server down for it.
      case ERROR_PIPE_CONNECTED:
      case ERROR_NO_DATA:
        connected_ = true;
        return {};
      case ERROR_IO_PENDING:
        pending_ = true;
        return {};
      default:
        return os_error(error);
    }
  }

  // After the event fired: whether a client is now connected.
  Status finish() {
    DWORD ignored = 0;
    const bool done = GetOverlappedResult(pipe_.get(), &ov_, &ignored, FALSE);
    const DWORD error = done ? ERROR_SUCCESS : GetLastError();
    if (error == ERROR_IO_INCOMPLETE) return {};
    pending_ = false;
    if (done || error == ERROR_PIPE_CONNECTED || error == ERROR_NO_DATA) {
      connected_ = true;
      return {};
    }
    // The system cancels a thread's outstanding I/O when the thread ends, and the wait may
    // have been started by an earlier caller's thread: the instance still listens.
    if (error == ERROR_OPERATION_ABORTED) return start();
    return os_error(error);
  }

 private:
  Handle pipe_;
  Handle event_;
  OVERLAPPED ov_{};
  bool pending_ = false;
  bool connected_ = false;
};

// Several instances listen at once, so clients that arrive together each find one instead of
// the system's "all pipe instances are busy".
constexpr std::size_t kListeningInstances = 8;

class PipeServer final : public LocalServer {
 public:
  PipeServer(std::wstring name, std::unique_ptr<UserOnlySecurity> security, Handle stop_event)
      : name_(std::move(name)),
        security_(std::move(security)),
        stop_event_(std::move(stop_event)) {}

  Status listen(Handle pipe) {
    TW_ASSIGN_OR_RETURN(auto event, make_event());
    auto listener = std::make_unique<Listener>(std::move(pipe), std::move(event));
    TW_TRY(listener->start());
    listeners_.push_back(std::move(listener));
    return {};
  }

  // Tops the set of listening instances up to its size.
  Status fill() {
    while (listeners_.size() < kListeningInstances) {
      TW_ASSIGN_OR_RETURN(auto pipe, create_pipe_instance(name_, false, *security_));
      TW_TRY(listen(std::move(pipe)));
    }
    return {};
  }

  Result<std::optional<std::unique_ptr<LocalStream>>> accept(std::stop_token stop) override {
    TW_TRY(fill());
    ResetEvent(stop_event_.get());
    std::stop_callback wake(stop, [this] { SetEvent(stop_event_.get()); });
    for (;;) {
      if (stop.stop_requested()) return std::optional<std::unique_ptr<LocalStream>>();
      for (std::size_t i = 0; i < listeners_.size(); ++i) {
        if (!listeners_[i]->connected()) continue;
        Handle client = listeners_[i]->take();
        listeners_.erase(listeners_.begin() + static_cast<std::ptrdiff_t>(i));
        // The next client must find an instance before this one is handed over.
        TW_TRY(fill());
        TW_ASSIGN_OR_RETURN(auto stream, PipeStream::wrap(std::move(client), false));
        return std::optional<std::unique_ptr<LocalStream>>(std::move(stream));
      }
      std::vector<HANDLE> waits;
      for (const auto& listener : listeners_) waits.push_back(listener->event());
      waits.push_back(stop_event_.get());
      const DWORD woke =
          WaitForMultipleObjects(static_cast<DWORD>(waits.size()), waits.data(), FALSE, INFINITE);
      if (woke == WAIT_FAILED) return last_os_error();
      const std::size_t index = woke - WAIT_OBJECT_0;
      if (index >= listeners_.size()) continue;
      if (auto finished = listeners_[index]->finish(); !finished) {
        listeners_.erase(listeners_.begin() + static_cast<std::ptrdiff_t>(index));
        return std::move(finished).error();
      }
    }
  }

 private:
  std::wstring name_;
  std::unique_ptr<UserOnlySecurity> security_;
  std::vector<std::unique_ptr<Listener>> listeners_;
  Handle stop_event_;
};

// The name is public, so anyone may have created it first: the server must be the process the
// name says and belong to this user (an owner only that user can set).
Status check_server(HANDLE pipe, const std::string& name) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD got = GetSecurityInfo(pipe, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner,
                                    nullptr, nullptr, nullptr, &descriptor);
  if (got != ERROR_SUCCESS) return os_error(got);
  auto user = current_user_sid();
  const bool ours = user && owner != nullptr && EqualSid(owner, user->data());
  LocalFree(descriptor);
  if (!user) return std::move(user).error();
  if (!ours) return make_error("Connection refused: " + name + " is served by another user");
  const auto expected = control_pipe_process_id(name);
  if (!expected) return {};
  ULONG server = 0;
  if (!GetNamedPipeServerProcessId(pipe, &server)) return last_os_error();
  if (server != *expected) {
    return make_error("Connection refused: " + name + " is served by process " +
                      std::to_string(server) + ", not by process " + std::to_string(*expected));
  }
  return {};
}

}  // namespace

Result<std::unique_ptr<LocalServer>> create_local_server(const std::string& name,
                                                         LocalServerOptions options) {
  auto wide = widen(name);
  if (!wide) return std::move(wide).error();
  TW_ASSIGN_OR_RETURN(auto security, UserOnlySecurity::create(options.admit_unelevated));
  TW_ASSIGN_OR_RETURN(auto first, create_pipe_instance(*wide, true, *security));
  TW_ASSIGN_OR_RETURN(auto stop_event, make_event());
  auto server =
      std::make_unique<PipeServer>(std::move(*wide), std::move(security), std::move(stop_event));
  TW_TRY(server->listen(std::move(first)));
  TW_TRY(server->fill());
  return std::unique_ptr<LocalServer>(std::move(server));
}

Result<std::unique_ptr<LocalStream>> connect_local(const std::string& name) {
  TW_ASSIGN_OR_RETURN(auto wide, widen(name));
  const auto deadline = std::chrono::steady_clock::now() + kBusyPipeWait;
  for (;;) {
    Handle pipe(CreateFileW(
        wide.c_str(), GENERIC_READ | GENERIC_WRITE,
        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
        // Identification only: whoever serves this name may learn who we are but may not act
        // as us.
        FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
    if (pipe) {
      TW_TRY(check_server(pipe.get(), name));
      return PipeStream::wrap(std::move(pipe), true);
    }
    const DWORD error = GetLastError();
    if (error != ERROR_PIPE_BUSY) return os_error(error);
    // Nothing was sent yet: wait for the server to offer the next instance, and race the
    // other waiting clients for it.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !WaitNamedPipeW(wide.c_str(), static_cast<DWORD>(left.count()))) {
      if (std::chrono::steady_clock::now() < deadline && GetLastError() != ERROR_SEM_TIMEOUT) {
        continue;
      }
      return os_error(error).with_context("Timed out waiting for a free instance of " + name);
    }
  }
}

}  // namespace tw
