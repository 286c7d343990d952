#pragma once
// One running instance per user and identifier. The first launch takes a lock and listens; a
// later launch hands its arguments and working directory to it and ends. Linux: a lock file
// and a Unix socket in $XDG_RUNTIME_DIR.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace tw::runtime {

struct SecondLaunch {
  std::vector<std::string> arguments;
  std::string cwd;
  bool operator==(const SecondLaunch&) const = default;
};

struct SingleInstanceOptions {
  std::filesystem::path folder;  // empty: the user's runtime folder
  std::string name;              // file names "<name>.lock" and "<name>.sock"
  // A running instance that has the lock but is not listening yet (or is ending) is asked
  // again this many times, this far apart.
  int attempts = 100;
  std::chrono::milliseconds retry{50};
};

enum class InstanceRole { kPrimary, kForwarded };

class SingleInstanceGuard {
 public:
  // Runs on the guard's own thread, once per forwarded launch.
  using Handler = std::function<void(SecondLaunch)>;

  SingleInstanceGuard(SingleInstanceOptions options, Handler handler);
  ~SingleInstanceGuard();
  SingleInstanceGuard(const SingleInstanceGuard&) = delete;
  SingleInstanceGuard& operator=(const SingleInstanceGuard&) = delete;

  // kPrimary: this process holds the guard. kForwarded: the running instance took `ours`.
  Result<InstanceRole> acquire(const SecondLaunch& ours);
  // Takes the guard only when it is free; never forwards. False when another instance has it.
  Result<bool> try_take();
  // Stops listening and removes the socket, then unlocks, so the next instance that takes the
  // lock finds a clean slate. False when the guard was not held.
  bool release();
  bool held() const;

  std::filesystem::path lock_path() const;
  std::filesystem::path socket_path() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// What a later launch sends the holder: one line of JSON with its arguments and working
// directory, and the holder's reading of it (nothing for anything else).
std::string launch_message(const SecondLaunch& launch);
std::optional<SecondLaunch> parse_launch_message(const std::string& line);

// The default name for an application identifier.
std::string single_instance_name(const std::string& identifier);

}  // namespace tw::runtime
