#pragma once
// The page's command bridge, independent of the web view: the message the page posts, the
// scripts that answer it and channels back into the page.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tw::runtime {

// Names of the script message handlers: the page's, and the one the shell's own scripts (link
// clicks, drag region) use from their isolated script world.
inline constexpr std::string_view kPageMessageHandler = "tesselwick";
inline constexpr std::string_view kShellMessageHandler = "tesselwick-shell";
inline constexpr std::string_view kShellScriptWorld = "tesselwick-shell";

// Set before any script of a page of the shell runs.
inline constexpr std::string_view kShellFlagScript =
    "Object.defineProperty(window, \"__TESSELWICK_SHELL__\", {value: true, writable: false, "
    "configurable: false, enumerable: false});";

// `body` run only in the top frame of the shell's own pages.
std::string shell_page_script(const std::string& body);

struct BridgeMessage {
  std::uint64_t id = 0;  // 0 for the shell's own scripts, which get no answer
  std::string command;
  nlohmann::json arguments;
};

// {"id": positive integer, "cmd": text, "args": value}; nothing for anything else (there is no
// id to answer).
std::optional<BridgeMessage> parse_page_message(std::string_view text);
// {"cmd": text, "args": value} from the shell's scripts.
std::optional<BridgeMessage> parse_shell_message(std::string_view text);

// Compact JSON with every non-ASCII character escaped: valid JavaScript, whatever the text.
std::string json_literal(const nlohmann::ordered_json& value);
// window.__TESSELWICK_IPC__.resolve(id, ok, value); a failure's value is its text.
std::string resolve_script(std::uint64_t id, const Result<nlohmann::ordered_json>& answer);
// window.__TESSELWICK_IPC__.emit(channel, message)
std::string emit_script(std::uint64_t channel, const nlohmann::ordered_json& message);

// The scripts bound for one web view: queued from any thread, evaluated on the main loop in the
// order they were queued, and only into the document that was current when they were made (a
// reloaded page counts its call ids from 1 again).
class Outbox : public std::enable_shared_from_this<Outbox> {
 public:
  using Post = std::function<void(std::function<void()>)>;
  using Evaluate = std::function<void(const std::string& script)>;
  Outbox(Post post_to_main, Evaluate evaluate);

  // Main thread.
  std::uint64_t document() const;
  void new_document();
  void close();

  // Any thread.
  void send(std::uint64_t document, std::string script);
  bool current(std::uint64_t document) const;

 private:
  void flush();

  Post post_;
  Evaluate evaluate_;
  mutable std::mutex mutex_;
  std::deque<std::pair<std::uint64_t, std::string>> queue_;
  bool scheduled_ = false;
  bool closed_ = false;
  std::uint64_t document_ = 1;
};

// A channel argument of the page, {"__channel__": n}, bound to the document that sent it.
class Channel {
 public:
  Channel(std::shared_ptr<Outbox> outbox, std::uint64_t document, std::uint64_t id)
      : outbox_(std::move(outbox)), document_(document), id_(id) {}
  std::uint64_t id() const { return id_; }
  // In order, before any answer queued after it.
  void send(const nlohmann::ordered_json& message) const;
  // False once the document that made it is gone.
  bool open() const;

 private:
  std::shared_ptr<Outbox> outbox_;
  std::uint64_t document_;
  std::uint64_t id_;
};

std::optional<std::uint64_t> channel_id(const nlohmann::json& value);

}  // namespace tw::runtime
