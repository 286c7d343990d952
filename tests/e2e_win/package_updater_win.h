#pragma once
// What the package test and its updating program share: the installed version's updater,
// configured for the test's update server and key, and one of its commands as the page makes it.

#include <windows.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>

#include "app/shell/config.h"
#include "app/shell/updater_component.h"
#include "base/wide_text.h"

namespace tw::testing {

inline std::wstring env(const wchar_t* name) {
  wchar_t value[2048];
  const DWORD length = GetEnvironmentVariableW(name, value, 2048);
  return length > 0 && length < 2048 ? std::wstring(value, length) : std::wstring();
}

inline std::string narrow(const std::wstring& text) {
  return tw::to_utf8(text).value_or("?");
}

inline std::filesystem::path install_folder() {
  return std::filesystem::path(env(L"LOCALAPPDATA")) / L"Programs" / L"Tesselwick";
}

// One updater command, as the page's bridge makes it.
inline Result<nlohmann::ordered_json> invoke(shell::UpdaterComponent& updater,
                                             const std::string& command,
                                             const nlohmann::json& arguments) {
  auto answer = std::make_shared<std::promise<Result<nlohmann::ordered_json>>>();
  auto answered = answer->get_future();
  const bool handled = updater.invoke(
      command, arguments, [](std::uint64_t, nlohmann::ordered_json) {},
      [answer](Result<nlohmann::ordered_json> result) { answer->set_value(std::move(result)); });
  if (!handled) return make_error(command + " is no updater command");
  if (answered.wait_for(std::chrono::minutes(3)) != std::future_status::ready) {
    return make_error(command + " was never answered");
  }
  return answered.get();
}

inline const nlohmann::json& progress_channel() {
  static const nlohmann::json channel = {{"__channel__", 1}};
  return channel;
}

// The updater of the installed version, built with the test key and the update server.
inline Result<shell::UpdaterSettings> installed_updater_settings() {
  const shell::BuildSettings build{std::string(shell::kReleaseIdentifier), "", "",
                                   narrow(env(L"TW_E2E_UPDATE_BASE")) + "/vorra/updater",
                                   narrow(env(L"TW_E2E_UPDATE_PUBKEY"))};
  TW_ASSIGN_OR_RETURN(auto context, shell::build_app_context(runtime::EmbeddedAssets{}, build,
                                                             narrow(env(L"TW_E2E_VERSION"))));
  return shell::updater_settings(context.config);
}

}  // namespace tw::testing
