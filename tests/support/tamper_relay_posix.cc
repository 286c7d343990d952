#include "tests/support/tamper_relay.h"

#include <poll.h>

#include <chrono>
#include <sstream>

namespace tw::testing {

TamperRelay::TamperRelay(int target_port, Direction direction, Spot spot, std::size_t offset) {
  ProcessOptions options;
  options.program = "/usr/bin/python3";
  options.arguments = {TW_TAMPER_RELAY_SCRIPT, std::to_string(target_port),
                       direction == Direction::kToServer ? "to-server" : "to-client",
                       spot == Spot::kTag ? "tag" : "ciphertext", std::to_string(offset)};
  options.pipe_stdin = true;
  options.pipe_stderr = false;
  options.kill_on_drop = true;
  auto spawned = Process::spawn(options);
  if (!spawned) return;
  process_ = std::move(*spawned);
  in_ = UniqueFd(process_->take_stdin());
  out_ = UniqueFd(process_->take_stdout());
  const std::string first = next_line(30);
  if (first.rfind("port ", 0) == 0) port_ = std::stoi(first.substr(5));
}

TamperRelay::~TamperRelay() {
  in_.reset();
  if (process_) (void)process_->wait();
}

std::string TamperRelay::next_line(double seconds) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    const auto end = buffered_.find('\n');
    if (end != std::string::npos) {
      std::string line = buffered_.substr(0, end);
      buffered_.erase(0, end + 1);
      return line;
    }
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    pollfd p{out_.get(), POLLIN, 0};
    if (out_.get() < 0 || left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
      return {};
    char chunk[512];
    const ssize_t n = ::read(out_.get(), chunk, sizeof chunk);
    if (n <= 0) return {};
    buffered_.append(chunk, static_cast<std::size_t>(n));
  }
}

std::optional<bool> TamperRelay::closed_by_victim(double seconds) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  std::string altered;  // the connection's number
  for (;;) {
    const double left =
        std::chrono::duration<double>(until - std::chrono::steady_clock::now()).count();
    if (left <= 0) return std::nullopt;
    std::istringstream line(next_line(left));
    std::string word, number, side;
    if (!(line >> word >> number)) return std::nullopt;
    if (word == "tampered" && altered.empty()) altered = number;
    if (word == "closed" && number == altered && line >> side) return side == "victim";
  }
}

}  // namespace tw::testing
