#include <windows.h>

#include "ctl/transport.h"
#include "ctl/wide_text.h"
#include "protocol/os_error.h"

namespace tw::ctl {

namespace {

class PipeStream final : public protocol::ByteStream {
 public:
  explicit PipeStream(HANDLE handle) : handle_(handle) {}
  PipeStream(const PipeStream&) = delete;
  PipeStream& operator=(const PipeStream&) = delete;
  ~PipeStream() override { CloseHandle(handle_); }

  Result<std::size_t> read_some(char* data, std::size_t size) override {
    DWORD got = 0;
    const DWORD want = size > MAXDWORD ? MAXDWORD : static_cast<DWORD>(size);
    if (!ReadFile(handle_, data, want, &got, nullptr)) {
      const DWORD error = GetLastError();
      // The server closed its end: the stream has ended.
      if (error == ERROR_BROKEN_PIPE) return std::size_t{0};
      if (error != ERROR_MORE_DATA) {
        return make_error(protocol::os_error_text(static_cast<int>(error)));
      }
    }
    return static_cast<std::size_t>(got);
  }

  Result<std::size_t> write_some(const char* data, std::size_t size) override {
    DWORD put = 0;
    const DWORD want = size > MAXDWORD ? MAXDWORD : static_cast<DWORD>(size);
    if (!WriteFile(handle_, data, want, &put, nullptr)) {
      return make_error(protocol::last_os_error_text());
    }
    return static_cast<std::size_t>(put);
  }

 private:
  HANDLE handle_;
};

}  // namespace

Result<std::unique_ptr<protocol::ByteStream>> connect_control_endpoint(const std::string& path) {
  const std::wstring wide = to_wide(path);
  // Identification level only: whoever serves this name may learn who we are but may not act
  // as us.
  HANDLE handle =
      CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                  SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return make_error(protocol::last_os_error_text());
  return std::unique_ptr<protocol::ByteStream>(std::make_unique<PipeStream>(handle));
}

}  // namespace tw::ctl
