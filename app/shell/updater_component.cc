/*
 * Runs the page's updater commands on worker threads: invoke accepts four command names and hands
 * each call to a worker that shares one Shared object, which checks the settings, reads the
 * arguments and dispatches. A successful check stores the found update under a new resource id in
 * a mutex-guarded map. Later commands name that id, take the entry (marking it busy, so a second
 * command on the same id is refused until the first ends) and release or forget it when done.
 * "download" keeps the verified package in the entry so a later "install" uses it without
 * downloading again. Every failed step is written to standard error before the responder receives
 * it.
 */
#include "app/shell/updater_component.h"

#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "app/runtime/webview_shell.h"
#include "app/shell/product_parts.h"

namespace tw::shell {

namespace {

// Builds messages such as "invalid args `rid` for command `download`: missing ...", so every
// argument error has the same shape.
std::string invalid_args(std::string_view key, std::string_view command, std::string_view cause) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
         "`: " + std::string(cause);
}

// A JSON integer from 0 up, however the reader stored it.
std::optional<std::uint64_t> unsigned_integer(const nlohmann::json& value) {
  // A JSON reader may store a non-negative integer as either unsigned or signed; a negative value,
  // a float or a non-number gives no value, so -1 or 2.5 is rejected.
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  }
  return std::nullopt;
}

// A missing key and a wrongly typed value give different messages; zero passes here, but take then
// reports it unknown because ids start at 1.
Result<std::uint64_t> read_rid(const nlohmann::json& arguments, std::string_view command) {
  const auto missing = "command " + std::string(command) + " missing required key rid";
  if (!arguments.is_object() || !arguments.contains("rid")) {
    return make_error(invalid_args("rid", command, missing));
  }
  const auto& value = arguments["rid"];
  const auto rid = unsigned_integer(value);
  if (!rid) {
    return make_error(invalid_args(
        "rid", command,
        "invalid type: " + std::string(value.type_name()) + ", expected a resource id"));
  }
  return *rid;
}

Result<std::uint64_t> read_channel(const nlohmann::json& arguments, std::string_view command) {
  if (!arguments.is_object() || !arguments.contains("onEvent")) {
    return make_error(invalid_args(
        "onEvent", command, "command " + std::string(command) + " missing required key onEvent"));
  }
  const auto& value = arguments["onEvent"];
  // The channel arrives as an object such as {"__channel__": 7}; a non-object, a missing field, a
  // non-integer or 0 all give "expected a channel".
  const auto channel = value.is_object() && value.contains("__channel__")
                           ? unsigned_integer(value["__channel__"])
                           : std::nullopt;
  if (!channel || *channel == 0) {
    return make_error(invalid_args("onEvent", command, "expected a channel"));
  }
  return *channel;
}

// A failed step of the update goes to standard error, one line, before the page hears of it.
Error reported(Error failure) {
  // The failure is returned unchanged, so callers can wrap the value they pass to the responder in
  // this call.
  const std::string line = update_failure_line(failure) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  return failure;
}

// Each callback holds its own copies of the emitter and channel id. When no length was announced,
// started sends {"event":"Started","data":{"contentLength":null}}.
DownloadObserver channel_observer(const ChannelEmitter& emit, std::uint64_t channel) {
  DownloadObserver observer;
  observer.started = [emit, channel](std::optional<std::uint64_t> length) {
    nlohmann::ordered_json data = nlohmann::ordered_json::object();
    data["contentLength"] = length ? nlohmann::ordered_json(*length) : nlohmann::ordered_json();
    emit(channel, nlohmann::ordered_json{{"event", "Started"}, {"data", std::move(data)}});
  };
  observer.progress = [emit, channel](std::uint64_t chunk) {
    emit(channel,
         nlohmann::ordered_json{{"event", "Progress"}, {"data", {{"chunkLength", chunk}}}});
  };
  observer.finished = [emit, channel] {
    emit(channel, nlohmann::ordered_json{{"event", "Finished"}});
  };
  return observer;
}

}  // namespace

struct UpdaterComponent::Shared {
  struct UpdateResource {
    AvailableUpdate update;
    // A package whose signature has been checked, held between "download" and "install";
    // shared by the copies that commands work on, never copied itself.
    std::shared_ptr<const HttpBodyBuffer> package;
    // Set by take and cleared by release; forget removes the entry instead.
    bool busy = false;
  };

  // May hold an error; run then answers every command with that error.
  Result<UpdaterSettings> settings;
  std::mutex mutex;
  // Starts at 1, so an id of 0 never names an update.
  std::uint64_t next_rid = 1;
  std::map<std::uint64_t, UpdateResource> updates;

  explicit Shared(Result<UpdaterSettings> s) : settings(std::move(s)) {}

  // The network check runs without the lock; only the id allocation and insertion are locked. No
  // newer update answers null and adds no entry, and each successful check adds a new entry even
  // when the version is the same.
  Result<nlohmann::ordered_json> check() {
    auto found = check_for_update(*settings);
    if (!found) return reported(std::move(found).error());
    if (!*found) return nlohmann::ordered_json();
    nlohmann::ordered_json answer = nlohmann::ordered_json::object();
    std::lock_guard lock(mutex);
    const std::uint64_t rid = next_rid++;
    answer["rid"] = rid;
    answer["version"] = (*found)->manifest.version;
    answer["currentVersion"] = (*found)->current_version;
    answer["notes"] = (*found)->manifest.notes ? nlohmann::ordered_json(*(*found)->manifest.notes)
                                               : nlohmann::ordered_json();
    updates.emplace(rid, UpdateResource{std::move(**found), nullptr, false});
    return answer;
  }

  // Marks the update busy for one command; the copy is what the command works on.
  Result<UpdateResource> take(std::uint64_t rid) {
    // An unknown id (including one forgotten after a successful install) and a busy entry are both
    // errors; once this succeeds, every path must end in release or forget, or the entry stays
    // busy.
    std::lock_guard lock(mutex);
    const auto it = updates.find(rid);
    if (it == updates.end())
      return make_error("The update " + std::to_string(rid) + " is unknown.");
    if (it->second.busy) return make_error("The update is already being downloaded or installed.");
    it->second.busy = true;
    return it->second;
  }

  void release(std::uint64_t rid, std::shared_ptr<const HttpBodyBuffer> package) {
    std::lock_guard lock(mutex);
    const auto it = updates.find(rid);
    if (it == updates.end()) return;
    it->second.busy = false;
    // A null package keeps the one already stored, so a failed install leaves the downloaded
    // package in place for another try.
    if (package) it->second.package = std::move(package);
  }

  void forget(std::uint64_t rid) {
    std::lock_guard lock(mutex);
    updates.erase(rid);
  }

  // Answers null once the new program is in place or its installer runs; the page's restart
  // follows.
  void finish_install(Result<InstallOutcome> outcome, std::uint64_t rid,
                      const CommandResponder& respond) {
    // Failure returns the entry to idle; success removes it, so the same id cannot be installed
    // twice.
    if (!outcome) {
      release(rid, nullptr);
      respond(reported(std::move(outcome).error()));
      return;
    }
    forget(rid);
    respond(nlohmann::ordered_json());
  }

  void run(const std::string& command, const nlohmann::json& arguments, const ChannelEmitter& emit,
           const CommandResponder& respond) {
    if (!settings) {
      respond(reported(settings.error()));
      return;
    }
    if (command == "check") {
      respond(check());
      return;
    }
    auto rid = read_rid(arguments, command);
    if (!rid) {
      respond(std::move(rid).error());
      return;
    }
    std::optional<std::uint64_t> channel;
    // Only "install" takes no channel; the *channel dereferences below rely on that.
    if (command != "install") {
      auto read = read_channel(arguments, command);
      if (!read) {
        respond(std::move(read).error());
        return;
      }
      channel = *read;
    }
    // Taken only after the arguments are read, so malformed arguments never leave an entry busy.
    auto resource = take(*rid);
    if (!resource) {
      respond(std::move(resource).error());
      return;
    }
    if (command == "download_and_install") {
      finish_install(
          download_and_install(*settings, resource->update, channel_observer(emit, *channel)), *rid,
          respond);
    } else if (command == "download") {
      auto package =
          download_update(*settings, resource->update.manifest, channel_observer(emit, *channel));
      if (package) {
        // Verification runs before anything is stored, so a stored package has always passed; a
        // failed check turns `package` into the error and follows the download-failure path.
        if (auto verified =
                verify_update_package(*settings, resource->update.manifest, package->view());
            !verified) {
          package = std::move(verified).error();
        }
      }
      if (!package) {
        release(*rid, nullptr);
        respond(reported(std::move(package).error()));
        return;
      }
      release(*rid, std::make_shared<const HttpBodyBuffer>(std::move(*package)));
      respond(nlohmann::ordered_json());
    } else if (!resource->package) {
      release(*rid, nullptr);
      respond(make_error("The update has not been downloaded yet."));
    } else {
      finish_install(
          install_update(*settings, resource->update.manifest, resource->package->view()), *rid,
          respond);
    }
  }
};

UpdaterComponent::UpdaterComponent(Result<UpdaterSettings> settings,
                                   std::shared_ptr<ThreadGroup> workers)
    : shared_(std::make_shared<Shared>(std::move(settings))),
      workers_(workers ? std::move(workers) : std::make_shared<ThreadGroup>()) {}

UpdaterComponent::~UpdaterComponent() = default;

bool UpdaterComponent::invoke(std::string_view command, const nlohmann::json& arguments,
                              ChannelEmitter emit, CommandResponder respond) {
  // An unknown command spawns nothing, and its responder is never called.
  if (command != "check" && command != "download" && command != "install" &&
      command != "download_and_install") {
    return false;
  }
  // The worker owns what it uses, so a call may outlive the component; its group joins it.
  workers_->spawn("tesselwick-updater", [shared = shared_, name = std::string(command), arguments,
                                         emit = std::move(emit),
                                         respond = std::move(respond)](std::stop_token) {
    // Catching here means the responder still gets exactly one answer when run throws.
    try {
      shared->run(name, arguments, emit, respond);
    } catch (const std::exception& error) {
      respond(reported(make_error("The updater failed: " + std::string(error.what()))));
    } catch (...) {
      respond(reported(make_error("The updater failed.")));
    }
  });
  return true;
}

std::unique_ptr<UpdaterComponent> make_updater_component(runtime::App& app) {
  // A settings error is not raised here; it is kept in Shared and reported on each command.
  return std::make_unique<UpdaterComponent>(updater_settings(app.context().config),
                                            product_parts(app).threads);
}

}  // namespace tw::shell
