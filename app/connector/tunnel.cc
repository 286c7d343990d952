#include "app/connector/tunnel.h"

#include <cstdio>

namespace tw::connector {

namespace {

// Length of the White_Space character at the start of `s`, or 0.
std::size_t whitespace_at(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 == ' ' || (b0 >= 0x09 && b0 <= 0x0d)) return 1;
  if (b0 == 0xc2 && s.size() >= 2) {
    const auto b1 = static_cast<unsigned char>(s[1]);
    return b1 == 0x85 || b1 == 0xa0 ? 2 : 0;  // U+0085, U+00A0
  }
  if (s.size() < 3) return 0;
  const auto b1 = static_cast<unsigned char>(s[1]);
  const auto b2 = static_cast<unsigned char>(s[2]);
  if (b0 == 0xe1 && b1 == 0x9a && b2 == 0x80) return 3;  // U+1680
  if (b0 == 0xe2 && b1 == 0x80) {
    // U+2000..U+200A, U+2028, U+2029, U+202F
    if ((b2 >= 0x80 && b2 <= 0x8a) || b2 == 0xa8 || b2 == 0xa9 || b2 == 0xaf) return 3;
  }
  if (b0 == 0xe2 && b1 == 0x81 && b2 == 0x9f) return 3;  // U+205F
  if (b0 == 0xe3 && b1 == 0x80 && b2 == 0x80) return 3;  // U+3000
  return 0;
}

}  // namespace

void write_stderr_line(const std::string& line) {
  // One call per line, so lines of concurrent tunnels do not interleave.
  const std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

std::vector<std::string_view> whitespace_words(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  std::size_t start = std::string_view::npos;
  while (i < text.size()) {
    const std::size_t space = whitespace_at(text.substr(i));
    if (space > 0) {
      if (start != std::string_view::npos) words.push_back(text.substr(start, i - start));
      start = std::string_view::npos;
      i += space;
    } else {
      if (start == std::string_view::npos) start = i;
      ++i;
    }
  }
  if (start != std::string_view::npos) words.push_back(text.substr(start));
  return words;
}

Result<std::string> pinned_host_key(std::string_view host_public_key) {
  const auto words = whitespace_words(host_public_key);
  if (words.size() < 2) return make_error("Agent SSH host key is invalid");
  return std::string(words[1]);
}

void run_tunnel_task(Connection connection, SshKey key, LoopbackAddress server,
                     std::stop_token stop, const TunnelSettings& settings, const LineSink& report) {
  auto ended = connect_agent_tunnel(connection, key, server, stop, settings);
  if (!ended && !stop.stop_requested()) {
    const std::string line = std::string(kTunnelFailurePrefix) + ended.error().message;
    if (report) {
      report(line);
    } else {
      write_stderr_line(line);
    }
  }
}

}  // namespace tw::connector
