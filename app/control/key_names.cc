// The key names that `press` accepts, as virtual-key codes.
#include <array>
#include <string>
#include <utility>

#include "app/control/input_api.h"

namespace tw::control {

namespace {

constexpr std::array<std::pair<std::string_view, std::uint16_t>, 25> kKeyNames{{
    {"backspace", 0x08}, {"tab", 0x09},     {"enter", 0x0D},  {"return", 0x0D}, {"ctrl", 0x11},
    {"control", 0x11},   {"esc", 0x1B},     {"escape", 0x1B}, {"space", 0x20},  {"pageup", 0x21},
    {"pagedown", 0x22},  {"end", 0x23},     {"home", 0x24},   {"left", 0x25},   {"up", 0x26},
    {"right", 0x27},     {"down", 0x28},    {"delete", 0x2E}, {"win", 0x5B},    {"cmd", 0x5B},
    {"meta", 0x5B},      {"command", 0x5B}, {"shift", 0xA0},  {"alt", 0xA4},    {"option", 0xA4},
}};

}  // namespace

Result<std::uint16_t> parse_key_name(std::string_view name) {
  std::string lowered(name);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lowered.size() == 1) {
    const char c = lowered[0];
    if (c >= 'a' && c <= 'z') return static_cast<std::uint16_t>(c - 'a' + 'A');
    if (c >= '0' && c <= '9') return static_cast<std::uint16_t>(c);
  } else if (!lowered.empty()) {
    for (const auto& [key, code] : kKeyNames) {
      if (key == lowered) return code;
    }
  }
  return invalid_argument("Unsupported key name");
}

}  // namespace tw::control
