/*
 * Parses the JSON that pages and shell scripts post, builds the scripts that answer or emit into a
 * page, and queues those scripts per web view. Page messages must carry a positive id, while shell
 * messages are read with id 0 and never answered. An Outbox collects scripts from any thread and
 * posts a single flush to the main loop per batch. The flush evaluates only the scripts whose
 * document number still matches, and a Channel writes through the same Outbox with the document it
 * was bound to.
 */
#include "app/runtime/ipc.h"

#include "app/runtime/capabilities.h"

namespace tw::runtime {

namespace {

std::optional<nlohmann::json> parse_object(std::string_view text) {
  // Parsing runs with exceptions off, so malformed text comes back discarded instead of throwing.
  nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  return value;
}

// Consumes `object`: "args" is moved out, and a missing "args" leaves the arguments null.
std::optional<BridgeMessage> read_call(nlohmann::json& object, std::uint64_t id) {
  const auto cmd = object.find("cmd");
  if (cmd == object.end() || !cmd->is_string()) return std::nullopt;
  BridgeMessage message;
  message.id = id;
  message.command = cmd->get<std::string>();
  if (const auto args = object.find("args"); args != object.end()) {
    message.arguments = std::move(*args);
  }
  return message;
}

}  // namespace

// The trailing "/" keeps an origin that only begins with the shell's text, such as one with a
// longer host name, from matching.
std::string shell_page_script(const std::string& body) {
  return "if (window === window.top && location.href.startsWith(\"" + std::string(shell_origin()) +
         "/\")) {\n" + body + "\n}";
}

std::optional<BridgeMessage> parse_page_message(std::string_view text) {
  auto object = parse_object(text);
  if (!object) return std::nullopt;
  const auto id = object->find("id");
  if (id == object->end() || !id->is_number_integer()) return std::nullopt;
  // Signed and unsigned ids are checked separately: 7 passes, while 0 and -3 return nothing.
  const bool positive =
      id->is_number_unsigned() ? id->get<std::uint64_t>() > 0 : id->get<std::int64_t>() > 0;
  if (!positive) return std::nullopt;
  return read_call(*object, id->get<std::uint64_t>());
}

std::optional<BridgeMessage> parse_shell_message(std::string_view text) {
  auto object = parse_object(text);
  if (!object) return std::nullopt;
  return read_call(*object, 0);
}

std::string json_literal(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', true, nlohmann::ordered_json::error_handler_t::replace);
}

std::string resolve_script(std::uint64_t id, const Result<nlohmann::ordered_json>& answer) {
  // A failure sends its message as a JSON string, e.g. resolve(5, false, "Command x not found").
  const nlohmann::ordered_json value =
      answer ? *answer : nlohmann::ordered_json(answer.error().message);
  return "window.__TESSELWICK_IPC__.resolve(" + std::to_string(id) + ", " +
         (answer ? "true" : "false") + ", " + json_literal(value) + ")";
}

std::string emit_script(std::uint64_t channel, const nlohmann::ordered_json& message) {
  return "window.__TESSELWICK_IPC__.emit(" + std::to_string(channel) + ", " +
         json_literal(message) + ")";
}

Outbox::Outbox(Post post_to_main, Evaluate evaluate)
    : post_(std::move(post_to_main)), evaluate_(std::move(evaluate)) {}

std::uint64_t Outbox::document() const {
  std::lock_guard lock(mutex_);
  return document_;
}

bool Outbox::current(std::uint64_t document) const {
  std::lock_guard lock(mutex_);
  return !closed_ && document == document_;
}

void Outbox::new_document() {
  std::lock_guard lock(mutex_);
  ++document_;
}

void Outbox::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  queue_.clear();
}

// At most one flush is posted per batch; later sends only join the queue until that flush clears
// `scheduled_`.
void Outbox::send(std::uint64_t document, std::string script) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    queue_.emplace_back(document, std::move(script));
    if (scheduled_) return;
    scheduled_ = true;
  }
  // shared_from_this keeps the Outbox alive until the posted flush runs, so it must be owned by a
  // shared_ptr.
  post_([self = shared_from_this()] { self->flush(); });
}

void Outbox::flush() {
  std::deque<std::pair<std::uint64_t, std::string>> batch;
  std::uint64_t document = 0;
  {
    std::lock_guard lock(mutex_);
    // `scheduled_` is cleared before the swap, so a send made while this batch is being evaluated
    // posts a new flush.
    scheduled_ = false;
    if (closed_) return;
    batch.swap(queue_);
    document = document_;
  }
  for (auto& [meant_for, script] : batch) {
    // Scripts queued for an earlier document are skipped. Evaluation runs outside the lock, so
    // `send` can be called from a script's effects.
    if (meant_for == document) evaluate_(script);
  }
}

void Channel::send(const nlohmann::ordered_json& message) const {
  // Uses the document this channel was made for, so after a reload its messages are dropped.
  outbox_->send(document_, emit_script(id_, message));
}

bool Channel::open() const {
  return outbox_->current(document_);
}

std::optional<std::uint64_t> channel_id(const nlohmann::json& value) {
  // The value must be an object with exactly one key: {"__channel__": 4} gives 4, while an extra
  // key, 0 or a negative number gives nothing.
  if (!value.is_object() || value.size() != 1) return std::nullopt;
  const auto it = value.find("__channel__");
  if (it == value.end() || !it->is_number_unsigned() || it->get<std::uint64_t>() == 0) {
    return std::nullopt;
  }
  return it->get<std::uint64_t>();
}

}  // namespace tw::runtime
