#include "app/connector/connector_state.h"

#include "app/connector/strict_json.h"
#include "app/platform/uuid.h"

namespace tw::connector {

namespace {

constexpr std::string_view kNoParent = "The connector state path has no parent directory.";
constexpr std::string_view kInvalidContext = "Invalid connector state";

Result<Connector> read_connector_fields(std::string_view bytes) {
  FieldPositions positions;
  TW_ASSIGN_OR_RETURN(auto object, read_json_object(bytes, "Connector", &positions));
  FieldReader fields(object, "Connector", &positions);
  for (const auto& [key, value] : object.items()) {
    if (key != "id" && key != "ownerUserId" && key != "enabled") {
      return make_error("unknown field \"" + key +
                        "\", expected one of \"id\", \"ownerUserId\", \"enabled\"" +
                        positions.at(positions.key[key]));
    }
  }
  TW_ASSIGN_OR_RETURN(auto id, fields.required_string("id"));
  TW_ASSIGN_OR_RETURN(auto owner, fields.optional_string_or_null("ownerUserId"));
  TW_ASSIGN_OR_RETURN(auto enabled, fields.required_bool("enabled"));
  return Connector{std::move(id), std::move(owner), enabled};
}

// The file, named in a failure to read it.
Result<std::string> read_connector_file(const std::filesystem::path& path) {
  auto bytes = read_regular_file(path, kDataFileMaxBytes);
  if (!bytes && !bytes.error().is(ErrorKind::kNotFound)) {
    return std::move(bytes).error().with_context("Could not read " + path.string());
  }
  return bytes;
}

Result<Connector> read_existing(const std::filesystem::path& path) {
  TW_ASSIGN_OR_RETURN(auto bytes, read_connector_file(path));
  return parse_connector_state(bytes);
}

}  // namespace

EnabledReceiver::EnabledReceiver(std::shared_ptr<const Watch<bool>> watch)
    : watch_(std::move(watch)), seen_(watch_->get().second) {}

bool EnabledReceiver::wait_changed(ConnectorClock& clock, std::chrono::milliseconds limit,
                                   std::stop_token stop) {
  const bool changed = watch_->wait_changed_with(seen_, [&](auto& cv, auto& lock, auto moved) {
    return clock.wait_for(cv, lock, stop, limit, moved);
  });
  if (!changed) return false;
  seen_ = watch_->get().second;
  return true;
}

bool EnabledReceiver::wait_changed_for(std::chrono::milliseconds timeout, std::stop_token stop) {
  if (!watch_->wait_changed(seen_, timeout, stop)) return false;
  seen_ = watch_->get().second;
  return true;
}

ConnectorState::ConnectorState(std::filesystem::path path, Connector record)
    : path_(std::move(path)),
      enabled_(std::make_shared<Watch<bool>>(record.enabled)),
      record_(std::move(record)) {}

Status validate_connector_id(std::string_view id) {
  if (id.size() < kConnectorIdPrefix.size() ||
      id.substr(0, kConnectorIdPrefix.size()) != kConnectorIdPrefix) {
    return make_error("Invalid connector state: id must start with connector-.");
  }
  const auto rest = id.substr(kConnectorIdPrefix.size());
  auto uuid = parse_uuid(rest);
  if (!uuid) {
    return std::move(uuid).error().with_context(
        "Invalid connector state: id contains an invalid UUID");
  }
  if (format_uuid(*uuid) != rest) {
    return make_error("Invalid connector state: id must use a lowercase hyphenated UUID.");
  }
  return {};
}

Result<Connector> parse_connector_state(std::string_view bytes) {
  auto record = read_connector_fields(bytes);
  if (!record) return std::move(record).error().with_context(kInvalidContext);
  TW_TRY(validate_connector_id(record->id));
  if (record->ownerUserId && record->ownerUserId->empty()) {
    return make_error("Invalid connector state: ownerUserId cannot be empty.");
  }
  return record;
}

std::string connector_written_form(const Connector& record) {
  OrderedJson object;
  object["id"] = record.id;
  object["ownerUserId"] = record.ownerUserId ? OrderedJson(*record.ownerUserId) : OrderedJson();
  object["enabled"] = record.enabled;
  return object.dump(2, ' ', false, OrderedJson::error_handler_t::replace) + "\n";
}

Status write_state_file_atomically(const std::filesystem::path& target, std::string_view content,
                                   bool replace, std::string_view no_parent_message) {
  return write_file_atomically(target, content, replace, no_parent_message);
}

Result<std::shared_ptr<ConnectorState>> load_or_create_connector_state(
    const std::filesystem::path& data_directory) {
  const auto path = data_directory / kConnectorFileName;
  auto bytes = read_connector_file(path);
  std::optional<Connector> record;
  if (bytes) {
    TW_ASSIGN_OR_RETURN(auto parsed, parse_connector_state(*bytes));
    record = std::move(parsed);
  } else if (bytes.error().kind != ErrorKind::kNotFound) {
    return std::move(bytes).error();
  } else {
    TW_ASSIGN_OR_RETURN(auto uuid, new_uuid_v4());
    Connector created{std::string(kConnectorIdPrefix) + uuid, std::nullopt, false};
    auto written = write_state_file_atomically(path, connector_written_form(created),
                                               /*replace=*/false, kNoParent);
    if (written) {
      record = std::move(created);
    } else if (written.error().kind == ErrorKind::kAlreadyExists) {
      TW_ASSIGN_OR_RETURN(auto existing, read_existing(path));
      record = std::move(existing);
    } else {
      return std::move(written).error().with_context("Could not create " + path.string());
    }
  }
  return std::make_shared<ConnectorState>(path, std::move(*record));
}

Result<bool> set_connection_enabled(ConnectorState& state, bool enabled) {
  auto guard = state.record_mutex_.lock();
  if (!guard) return make_error(std::string(kPoisonedLock));
  if (state.record_.enabled == enabled) return enabled;
  Connector next = state.record_;
  next.enabled = enabled;
  TW_TRY(write_state_file_atomically(state.path_, connector_written_form(next),
                                     /*replace=*/true, kNoParent));
  state.record_ = std::move(next);
  state.enabled_->set(enabled);
  return enabled;
}

bool is_connection_enabled(const ConnectorState& state) {
  return state.enabled_->get().first;
}

Result<ConnectorIdentity> read_connector_identity(ConnectorState& state) {
  auto guard = state.record_mutex_.lock();
  if (!guard) return make_error(std::string(kPoisonedLock));
  return ConnectorIdentity{state.record_.id, state.record_.ownerUserId};
}

Status set_connector_owner(ConnectorState& state, const ConnectorIdentity& identity) {
  TW_TRY(validate_connector_id(identity.id));
  if (!identity.ownerUserId || identity.ownerUserId->empty()) {
    return make_error("The connector owner user ID cannot be empty.");
  }
  auto guard = state.record_mutex_.lock();
  if (!guard) return make_error(std::string(kPoisonedLock));
  Connector next{identity.id, identity.ownerUserId, state.record_.enabled};
  TW_TRY(write_state_file_atomically(state.path_, connector_written_form(next),
                                     /*replace=*/true, kNoParent));
  state.record_ = std::move(next);
  return {};
}

}  // namespace tw::connector
