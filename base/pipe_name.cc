/*
 * Reads the process id back out of a control endpoint name, matching the last occurrence of the
 * stem so that any prefix is ignored.
 */
#include <charconv>

#include "base/pipe_name.h"

namespace tw {

std::optional<unsigned long> control_pipe_process_id(std::string_view name) {
  constexpr std::string_view kStem = "tesselwick-control-";
  const auto at = name.rfind(kStem);
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view digits = name.substr(at + kStem.size());
  // No digits or a leading zero, including a bare "0", give nothing.
  if (digits.empty() || digits.front() == '0') return std::nullopt;
  unsigned long pid = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return pid;
}

}  // namespace tw
