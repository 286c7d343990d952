#pragma once
// The control endpoint's transport: a named pipe on Windows, a Unix stream socket elsewhere.
// Only the current user may connect (socket mode and peer-uid check / pipe DACL).

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "base/byte_stream.h"
#include "base/result.h"

namespace tw {

class LocalStream : public ByteStream {
 public:
  // Makes blocked and later reads and writes fail at once; safe from another thread.
  virtual void abort() = 0;
  // What moves at once without waiting: 0 when nothing would (also at the end of the stream, and
  // always on transports that can only block), so a caller falls back to the blocking calls.
  virtual Result<std::size_t> read_now(char*, std::size_t) { return std::size_t{0}; }
  // Waits up to `wait` for something to read or for the end of the stream; false when neither
  // came, and at once on transports that can only block.
  virtual bool wait_readable(std::chrono::microseconds /*wait*/) { return false; }
  virtual Result<std::size_t> write_now(const char*, std::size_t) { return std::size_t{0}; }
  // The process at the other end, where the transport tells it.
  virtual std::optional<unsigned long> peer_process_id() const { return std::nullopt; }
};

class LocalServer {
 public:
  virtual ~LocalServer() = default;
  // Waits for the next client of the current user. The next listening instance exists before
  // this returns, so a following client never waits for the previous exchange. Nothing when
  // `stop` was requested; an error text when waiting or creating the next instance failed.
  virtual Result<std::optional<std::unique_ptr<LocalStream>>> accept(std::stop_token stop) = 0;
};

struct LocalServerOptions {
  // Windows: the same user's unelevated programs may connect while this process runs elevated.
  bool admit_unelevated = false;
};

// Creates the first listening instance of `name`. Fails with the system's access-denied text
// when another live server owns the name; a stale endpoint of a dead process is replaced.
Result<std::unique_ptr<LocalServer>> create_local_server(const std::string& name,
                                                         LocalServerOptions options = {});

// The client side, as the control client and tests connect. On Windows, where anyone may
// create a pipe name first, it waits for a free instance while all are busy (up to a time
// limit, failing with "Timed out ..."), and refuses ("Connection refused: ...") a server of
// another user or, for a control endpoint's name, another process than the name's.
Result<std::unique_ptr<LocalStream>> connect_local(const std::string& name);

}  // namespace tw
