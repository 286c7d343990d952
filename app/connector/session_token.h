#pragma once
// The connector session token: the file "session" (protected for the user) and a process cache.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/connector/application.h"
#include "base/poison_mutex.h"
#include "base/result.h"

namespace tw::connector {

inline constexpr std::string_view kSessionFileName = "session";

// What the process knows of the file. One per process (`process_session_cache`); tests make
// their own.
class SessionCache {
 public:
  enum class State { kUnloaded, kToken, kNoToken, kReadError };

 private:
  friend Result<std::optional<std::string>> load_connector_session(const ConnectorApplication&,
                                                                   SessionCache&);
  friend Status store_connector_session(const ConnectorApplication&, std::string_view,
                                        SessionCache&);
  friend Status clear_connector_session(const ConnectorApplication&, SessionCache&);

  friend struct SessionCacheProbe;  // tests

  PoisonMutex mutex_;
  std::condition_variable_any loaded_;
  State state_ = State::kUnloaded;
  std::string value_;  // the token, or the read error's text
  bool loading_ = false;
  std::size_t waiting_ = 0;  // loads waiting for the read in progress
  // Tests only: run by the reading load between its file read and taking in the outcome.
  std::function<void()> after_read_;
  // Moves on every store and clear, so a read that overlapped one does not overwrite it.
  std::uint64_t generation_ = 0;
};

SessionCache& process_session_cache();

Result<std::filesystem::path> connector_session_path(const ConnectorApplication& app);

// The token, none, or the error of the (one) file read of this process.
Result<std::optional<std::string>> load_connector_session(
    const ConnectorApplication& app, SessionCache& cache = process_session_cache());
Status store_connector_session(const ConnectorApplication& app, std::string_view token,
                               SessionCache& cache = process_session_cache());
Status clear_connector_session(const ConnectorApplication& app,
                               SessionCache& cache = process_session_cache());

}  // namespace tw::connector
