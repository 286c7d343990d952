// The control endpoint as a named pipe: overlapped instances, one per connection, and a DACL that
// admits only the current user and SYSTEM (the default descriptor would admit every local user).
#include <windows.h>

#include <sddl.h>

#include <atomic>
#include <climits>
#include <utility>
#include <vector>

#include "base/local_socket.h"
#include "base/os_error.h"

namespace tw {
namespace {

constexpr DWORD kPipeBufferBytes = 65'536;

Error os_error(DWORD code) {
  return make_error(base::os_error_text(static_cast<int>(code)));
}

Error last_error() {
  return os_error(GetLastError());
}

class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  Handle(Handle&& other) noexcept : h_(std::exchange(other.h_, nullptr)) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) {
      reset();
      h_ = std::exchange(other.h_, nullptr);
    }
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }

  HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }
  void reset() {
    if (h_ != nullptr) CloseHandle(h_);
    h_ = nullptr;
  }

 private:
  HANDLE h_ = nullptr;
};

Result<Handle> make_event() {
  Handle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!event) return last_error();
  return event;
}

Result<std::wstring> widen(const std::string& text) {
  if (text.empty()) return std::wstring();
  const int length = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(),
                                         static_cast<int>(text.size()), nullptr, 0);
  if (length <= 0) return last_error();
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                      wide.data(), length);
  return wide;
}

// A self-relative security descriptor from LocalAlloc, freed with the object.
class PipeSecurity {
 public:
  explicit PipeSecurity(PSECURITY_DESCRIPTOR descriptor) : descriptor_(descriptor) {
    attributes_.nLength = sizeof(attributes_);
    attributes_.lpSecurityDescriptor = descriptor_;
    attributes_.bInheritHandle = FALSE;
  }
  PipeSecurity(const PipeSecurity&) = delete;
  PipeSecurity& operator=(const PipeSecurity&) = delete;
  ~PipeSecurity() { LocalFree(descriptor_); }

  SECURITY_ATTRIBUTES* attributes() { return &attributes_; }

 private:
  PSECURITY_DESCRIPTOR descriptor_;
  SECURITY_ATTRIBUTES attributes_{};
};

// Protected DACL: full access for the process token's user and for SYSTEM, nobody else.
Result<std::unique_ptr<PipeSecurity>> current_user_only() {
  HANDLE raw_token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw_token)) return last_error();
  Handle token(raw_token);
  DWORD size = 0;
  GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  if (size == 0) return last_error();
  std::vector<unsigned char> buffer(size);
  if (!GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size)) {
    return last_error();
  }
  const auto* user = reinterpret_cast<const TOKEN_USER*>(buffer.data());
  wchar_t* sid_text = nullptr;
  if (!ConvertSidToStringSidW(user->User.Sid, &sid_text)) return last_error();
  const std::wstring sddl = L"D:P(A;;GA;;;" + std::wstring(sid_text) + L")(A;;GA;;;SY)";
  LocalFree(sid_text);
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                            &descriptor, nullptr)) {
    return last_error();
  }
  return std::make_unique<PipeSecurity>(descriptor);
}

Result<Handle> create_pipe_instance(const std::wstring& name, bool first, PipeSecurity& security) {
  DWORD open_mode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED;
  if (first) open_mode |= FILE_FLAG_FIRST_PIPE_INSTANCE;
  Handle pipe(CreateNamedPipeW(
      name.c_str(), open_mode,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
      PIPE_UNLIMITED_INSTANCES, kPipeBufferBytes, kPipeBufferBytes, 0, security.attributes()));
  if (!pipe) return last_error();
  return pipe;
}

// One connected pipe handle (either end). Every operation is overlapped and waits together
// with the abort event, so abort() unblocks a read or write from any thread.
class PipeStream final : public LocalStream {
 public:
  PipeStream(Handle pipe, Handle read_event, Handle write_event, Handle abort_event)
      : pipe_(std::move(pipe)),
        read_event_(std::move(read_event)),
        write_event_(std::move(write_event)),
        abort_event_(std::move(abort_event)) {}

  static Result<std::unique_ptr<LocalStream>> wrap(Handle pipe) {
    TW_ASSIGN_OR_RETURN(auto read_event, make_event());
    TW_ASSIGN_OR_RETURN(auto write_event, make_event());
    TW_ASSIGN_OR_RETURN(auto abort_event, make_event());
    return std::unique_ptr<LocalStream>(new PipeStream(
        std::move(pipe), std::move(read_event), std::move(write_event), std::move(abort_event)));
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
  Handle read_event_;
  Handle write_event_;
  Handle abort_event_;
  std::atomic<bool> aborted_{false};
};

class PipeServer final : public LocalServer {
 public:
  PipeServer(std::wstring name, std::unique_ptr<PipeSecurity> security, Handle listening,
             Handle connect_event, Handle stop_event)
      : name_(std::move(name)),
        security_(std::move(security)),
        listening_(std::move(listening)),
        connect_event_(std::move(connect_event)),
        stop_event_(std::move(stop_event)) {}

  Result<std::optional<std::unique_ptr<LocalStream>>> accept(std::stop_token stop) override {
    if (!listening_) {
      auto instance = create_pipe_instance(name_, false, *security_);
      if (!instance) return std::move(instance).error();
      listening_ = std::move(*instance);
    }
    ResetEvent(stop_event_.get());
    std::stop_callback wake(stop, [this] { SetEvent(stop_event_.get()); });
    if (stop.stop_requested()) return std::optional<std::unique_ptr<LocalStream>>();

    auto connected = wait_for_client();
    if (!connected) return std::move(connected).error();
    if (!*connected) return std::optional<std::unique_ptr<LocalStream>>();

    // The next client must find an instance before this one is handed over.
    auto next = create_pipe_instance(name_, false, *security_);
    if (!next) {
      listening_.reset();
      return std::move(next).error();
    }
    Handle client = std::exchange(listening_, std::move(*next));
    auto stream = PipeStream::wrap(std::move(client));
    if (!stream) return std::move(stream).error();
    return std::optional<std::unique_ptr<LocalStream>>(std::move(*stream));
  }

 private:
  // True when a client is connected to the listening instance, false when stopped first.
  Result<bool> wait_for_client() {
    OVERLAPPED ov{};
    ov.hEvent = connect_event_.get();
    ResetEvent(connect_event_.get());
    if (ConnectNamedPipe(listening_.get(), &ov)) return true;
    switch (const DWORD error = GetLastError()) {
      case ERROR_PIPE_CONNECTED:
        return true;
      // A client that connected and already closed: handed over like any other, so its
      // stream simply ends; failing here would take the whole server down for it.
      case ERROR_NO_DATA:
        return true;
      case ERROR_IO_PENDING:
        break;
      default:
        return os_error(error);
    }
    const HANDLE waits[2] = {connect_event_.get(), stop_event_.get()};
    const DWORD woke = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
    const DWORD wait_error = woke == WAIT_FAILED ? GetLastError() : ERROR_SUCCESS;
    const bool stopped = woke != WAIT_OBJECT_0;
    if (stopped) CancelIoEx(listening_.get(), &ov);
    // Waits out a cancelled connect too, since `ov` must outlive it; a connect that completed
    // before the cancel is taken like any other.
    DWORD ignored = 0;
    if (GetOverlappedResult(listening_.get(), &ov, &ignored, TRUE)) return true;
    const DWORD error = GetLastError();
    if (error == ERROR_PIPE_CONNECTED || error == ERROR_NO_DATA) return true;
    if (wait_error != ERROR_SUCCESS) return os_error(wait_error);
    if (stopped && error == ERROR_OPERATION_ABORTED) return false;
    return os_error(error);
  }

  std::wstring name_;
  std::unique_ptr<PipeSecurity> security_;
  Handle listening_;
  Handle connect_event_;
  Handle stop_event_;
};

}  // namespace

Result<std::unique_ptr<LocalServer>> create_local_server(const std::string& name) {
  auto wide = widen(name);
  if (!wide) return std::move(wide).error();
  TW_ASSIGN_OR_RETURN(auto security, current_user_only());
  TW_ASSIGN_OR_RETURN(auto first, create_pipe_instance(*wide, true, *security));
  TW_ASSIGN_OR_RETURN(auto connect_event, make_event());
  TW_ASSIGN_OR_RETURN(auto stop_event, make_event());
  return std::unique_ptr<LocalServer>(new PipeServer(std::move(*wide), std::move(security),
                                                     std::move(first), std::move(connect_event),
                                                     std::move(stop_event)));
}

Result<std::unique_ptr<LocalStream>> connect_local(const std::string& name) {
  TW_ASSIGN_OR_RETURN(auto wide, widen(name));
  Handle pipe(
      CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                  // Identification only: whoever serves this name may learn who we are
                  // but may not act as us.
                  FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
  if (!pipe) return last_error();
  return PipeStream::wrap(std::move(pipe));
}

}  // namespace tw
