#pragma once
// Signed automatic updates: ask the update endpoint whether a newer version exists, download the
// package it names, check the package's minisign signature against the built-in public key, and
// install it. A package that fails any check is refused before anything is written.

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/platform/http_body_buffer.h"
#include "app/shell/config.h"
#include "base/owned_thread.h"
#include "base/result.h"

namespace tw::shell {

inline constexpr std::string_view kUpdatePath = "/vorra/updater";
// Larger packages are refused before or while they are downloaded.
inline constexpr std::uint64_t kMaxUpdatePackageBytes = 512ull * 1024 * 1024;
inline constexpr std::size_t kMaxUpdateAnswerBytes = 64 * 1024;

struct UpdaterSettings {
  std::string endpoint;
  // Base64 of a minisign public-key file, as configured.
  std::string public_key;
  // Windows installer user interface: "quiet", "passive" or "basicUi".
  std::string install_mode = "quiet";
  std::string current_version;
  // The development identifier may use plain HTTP to this machine.
  bool development = false;
  // The whole check request, answer included.
  std::chrono::milliseconds check_timeout{15000};
  std::chrono::milliseconds connect_timeout{10000};
  // A download that moves no byte for this long is abandoned, and none may take longer than
  // download_timeout in all.
  std::chrono::milliseconds download_stall_timeout{30000};
  std::chrono::milliseconds download_timeout{30 * 60 * 1000};
  // Trust anchors in place of the system's store (tests).
  std::optional<std::string> ca_file;
  // Linux: the folder of the installed executables; empty means the running program's folder.
  std::filesystem::path install_directory;
};

// The updater's settings from the configuration's "updater" plug-in entry.
Result<UpdaterSettings> updater_settings(const runtime::AppConfig& config);

// Semantic versions (semver.org 2.0): precedence with pre-release identifiers; build metadata
// is kept but never compared.
struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release;
  std::string build;
};
Result<Version> parse_version(std::string_view text);
// Negative, zero or positive as `a` precedes, equals or follows `b`.
int compare_versions(const Version& a, const Version& b);

// The endpoint's answer when an update exists (see README, "Update answer").
struct UpdateManifest {
  std::string version;
  std::string url;
  // Base64 of the package's minisign signature file.
  std::string signature;
  std::optional<std::string> notes;
};
Result<UpdateManifest> parse_update_manifest(std::string_view body);

// HTTPS only; plain HTTP only to a loopback host under the development identifier.
Status check_update_address(std::string_view url, bool development);

struct AvailableUpdate {
  UpdateManifest manifest;
  std::string current_version;
};
// No value when the endpoint reports no update or a version that is not newer.
Result<std::optional<AvailableUpdate>> check_for_update(const UpdaterSettings& settings);

struct DownloadObserver {
  // Once, when the answer starts; the length when the server announced one.
  std::function<void(std::optional<std::uint64_t> content_length)> started;
  std::function<void(std::uint64_t chunk_length)> progress;
  // Once, after the last byte, before the package is checked.
  std::function<void()> finished;
};
// The whole package, downloaded completely (a short or failed transfer is an error), in memory
// of about its own size whether or not the server announced the length.
Result<HttpBodyBuffer> download_update(const UpdaterSettings& settings,
                                       const UpdateManifest& manifest,
                                       const DownloadObserver& observer);

// Minisign keys and signatures.
struct MinisignPublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};
// The text of a minisign public-key file (comment line, then the key line).
Result<MinisignPublicKey> parse_minisign_public_key(std::string_view file_text);
// The configured form: base64 of that file.
Result<MinisignPublicKey> decode_updater_public_key(std::string_view base64_file);
// `signature_file` is the text of a minisign signature file: the signature over `data` (plain
// "Ed" or BLAKE2b-512 pre-hashed "ED"), made by `key`, and the global signature over the
// trusted comment.
Status verify_minisign(const MinisignPublicKey& key, std::string_view signature_file,
                       std::string_view data);

// Downloads `update`, checks its signature and installs it. The observer sees the download.
enum class InstallOutcome {
  kInstalled,          // the new program is in place; a restart runs it
  kInstallsAtRestart,  // the restart runs the installer once this program has ended
};
Result<InstallOutcome> download_and_install(const UpdaterSettings& settings,
                                            const AvailableUpdate& update,
                                            const DownloadObserver& observer);
// Checks a downloaded package against the configured key; the package's file name comes from
// the address it was downloaded from.
Status verify_update_package(const UpdaterSettings& settings, const UpdateManifest& manifest,
                             std::string_view package);
// Installs a package that has been verified (platform part).
Result<InstallOutcome> install_update(const UpdaterSettings& settings,
                                      const UpdateManifest& manifest, std::string_view package);

// The line standard error gets for a failed check, download, signature check or install: the
// product's name, the step and the cause, as the page's text of `failure` names them.
std::string update_failure_line(const Error& failure);

// What earlier updates left behind (Windows: their folders in the temporary folder, with the
// record of an installer that failed after the program had ended). A recorded failure is kept
// for earlier_install_outcome; the folders are removed on a thread of `threads` once the waiters
// that ran from them have ended.
void finish_earlier_updates(ThreadGroup& threads);
// The failure of an earlier update's installer, answered by the first call after
// finish_earlier_updates found it; success otherwise. The update check answers it first.
Status earlier_install_outcome();

// The last path segment of the download address ("package" when it has none).
std::string package_file_name(std::string_view url);

}  // namespace tw::shell
