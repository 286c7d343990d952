#include "app/connector/connector_state.h"

#include "app/connector/strict_json.h"
#include "app/platform/uuid.h"

namespace tw::connector {

namespace {

constexpr std::string_view kNoParent = "The connector state path has no parent directory.";
constexpr std::string_view kInvalid = "Invalid connector state: ";

Result<Connector> read_connector_fields(std::string_view bytes) {
  auto object = read_json_object(bytes, "Connector");
  if (!object) return std::move(object).error();
  FieldReader fields(*object, "Connector");
  for (const auto& [key, value] : object->items()) {
    if (key != "id" && key != "ownerUserId" && key != "enabled") {
      return make_error("unknown field \"" + key +
                        "\", expected one of \"id\", \"ownerUserId\", \"enabled\"");
    }
  }
  auto id = fields.required_string("id");
  if (!id) return std::move(id).error();
  auto owner = fields.optional_string_or_null("ownerUserId");
  if (!owner) return std::move(owner).error();
  auto enabled = fields.required_bool("enabled");
  if (!enabled) return std::move(enabled).error();
  return Connector{std::move(*id), std::move(*owner), *enabled};
}

Result<Connector> read_existing(const std::filesystem::path& path) {
  auto bytes = read_whole_file(path);
  if (!bytes) return make_error(std::move(bytes).error().message);
  return parse_connector_state(*bytes);
}

}  // namespace

EnabledReceiver::EnabledReceiver(std::shared_ptr<const Watch<bool>> watch)
    : watch_(std::move(watch)), seen_(watch_->get().second) {}

bool EnabledReceiver::wait_changed(std::stop_token stop) {
  if (!watch_->wait_changed(seen_, stop)) return false;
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
    return make_error("Invalid connector state: id contains an invalid UUID: " +
                      uuid.error().message);
  }
  if (format_uuid(*uuid) != rest) {
    return make_error("Invalid connector state: id must use a lowercase hyphenated UUID.");
  }
  return {};
}

Result<Connector> parse_connector_state(std::string_view bytes) {
  auto record = read_connector_fields(bytes);
  if (!record) return make_error(std::string(kInvalid) + record.error().message);
  if (auto valid = validate_connector_id(record->id); !valid) return std::move(valid).error();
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

FileResult<void> write_state_file_atomically(const std::filesystem::path& target,
                                             std::string_view content, bool replace,
                                             std::string_view no_parent_message) {
  return write_file_atomically(target, content, replace, no_parent_message);
}

Result<std::shared_ptr<ConnectorState>> load_or_create_connector_state(
    const std::filesystem::path& data_directory) {
  const auto path = data_directory / kConnectorFileName;
  auto bytes = read_whole_file(path);
  std::optional<Connector> record;
  if (bytes) {
    auto parsed = parse_connector_state(*bytes);
    if (!parsed) return std::move(parsed).error();
    record = std::move(*parsed);
  } else if (bytes.error().kind != FileErrorKind::kNotFound) {
    return make_error(std::move(bytes).error().message);
  } else {
    auto uuid = new_uuid_v4();
    if (!uuid) return std::move(uuid).error();
    Connector created{std::string(kConnectorIdPrefix) + *uuid, std::nullopt, false};
    auto written = write_state_file_atomically(path, connector_written_form(created),
                                               /*replace=*/false, kNoParent);
    if (written) {
      record = std::move(created);
    } else if (written.error().kind == FileErrorKind::kAlreadyExists) {
      auto existing = read_existing(path);
      if (!existing) return std::move(existing).error();
      record = std::move(*existing);
    } else {
      return make_error(std::move(written).error().message);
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
  auto written = write_state_file_atomically(state.path_, connector_written_form(next),
                                             /*replace=*/true, kNoParent);
  if (!written) return make_error(std::move(written).error().message);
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
  if (auto valid = validate_connector_id(identity.id); !valid) return valid;
  if (!identity.ownerUserId || identity.ownerUserId->empty()) {
    return make_error("The connector owner user ID cannot be empty.");
  }
  auto guard = state.record_mutex_.lock();
  if (!guard) return make_error(std::string(kPoisonedLock));
  Connector next{identity.id, identity.ownerUserId, state.record_.enabled};
  auto written = write_state_file_atomically(state.path_, connector_written_form(next),
                                             /*replace=*/true, kNoParent);
  if (!written) return make_error(std::move(written).error().message);
  state.record_ = std::move(next);
  return {};
}

}  // namespace tw::connector
