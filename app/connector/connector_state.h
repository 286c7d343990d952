#pragma once
// The connector identity of this PC ("connector.json") and the live connection switch.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "app/platform/atomic_file.h"
#include "base/channel.h"
#include "base/poison_mutex.h"
#include "base/result.h"

namespace tw::connector {

inline constexpr std::string_view kConnectorIdPrefix = "connector-";
inline constexpr std::string_view kConnectorFileName = "connector.json";

struct Connector {
  std::string id;
  std::optional<std::string> ownerUserId;
  bool enabled = false;
  bool operator==(const Connector&) const = default;
};

struct ConnectorIdentity {
  std::string id;
  std::optional<std::string> ownerUserId;
  bool operator==(const ConnectorIdentity&) const = default;
};

// Waits for changes of the connection switch; starts as having seen the value current when it
// was made.
class EnabledReceiver {
 public:
  explicit EnabledReceiver(std::shared_ptr<const Watch<bool>> watch);
  bool current() const { return watch_->get().first; }
  // True when the value changed before the stop request; marks the new value as seen.
  bool wait_changed(std::stop_token stop);
  // The same with a time limit: false on timeout or stop.
  bool wait_changed_for(std::chrono::milliseconds timeout, std::stop_token stop);

 private:
  std::shared_ptr<const Watch<bool>> watch_;
  std::uint64_t seen_;
};

class ConnectorState {
 public:
  ConnectorState(std::filesystem::path path, Connector record);
  ConnectorState(const ConnectorState&) = delete;
  ConnectorState& operator=(const ConnectorState&) = delete;

  const std::filesystem::path& path() const { return path_; }
  EnabledReceiver subscribe() const { return EnabledReceiver(enabled_); }

 private:
  friend Result<bool> set_connection_enabled(ConnectorState& state, bool enabled);
  friend bool is_connection_enabled(const ConnectorState& state);
  friend Result<ConnectorIdentity> read_connector_identity(ConnectorState& state);
  friend Status set_connector_owner(ConnectorState& state, const ConnectorIdentity& identity);

  std::filesystem::path path_;
  std::shared_ptr<Watch<bool>> enabled_;
  PoisonMutex record_mutex_;
  Connector record_;
};

// Reads "connector.json" in the folder, or creates it (without replacing a file that another
// process created first).
Result<std::shared_ptr<ConnectorState>> load_or_create_connector_state(
    const std::filesystem::path& data_directory);

Result<bool> set_connection_enabled(ConnectorState& state, bool enabled);
// The watch's value, under the watch's own lock only: never waits for a file write.
bool is_connection_enabled(const ConnectorState& state);
Result<ConnectorIdentity> read_connector_identity(ConnectorState& state);
// Replaces id and owner; the switch stays as it is.
Status set_connector_owner(ConnectorState& state, const ConnectorIdentity& identity);

Result<Connector> parse_connector_state(std::string_view bytes);
Status validate_connector_id(std::string_view id);

// The file's exact bytes: two-space indented JSON, keys in declaration order, final line feed.
std::string connector_written_form(const Connector& record);

// The connector's state files go through here ("connector.json", "session").
Status write_state_file_atomically(const std::filesystem::path& target, std::string_view content,
                                   bool replace, std::string_view no_parent_message);

}  // namespace tw::connector
