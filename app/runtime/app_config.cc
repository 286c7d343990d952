#include "app/runtime/app_config.h"

#include <charconv>

namespace tw::runtime {

Result<SemVer> parse_semver(std::string_view text) {
  SemVer version;
  std::uint64_t* parts[] = {&version.major, &version.minor, &version.patch};
  std::string_view rest = text;
  for (int i = 0; i < 3; ++i) {
    const auto dot = rest.find('.');
    const std::string_view part = i < 2 ? rest.substr(0, dot) : rest;
    if ((i < 2 && dot == std::string_view::npos) || part.empty() ||
        (part.size() > 1 && part[0] == '0')) {
      return make_error("The version \"" + std::string(text) + "\" is not a semantic version.");
    }
    const auto [ptr, ec] = std::from_chars(part.data(), part.data() + part.size(), *parts[i]);
    if (ec != std::errc() || ptr != part.data() + part.size()) {
      return make_error("The version \"" + std::string(text) + "\" is not a semantic version.");
    }
    if (i < 2) rest = rest.substr(dot + 1);
  }
  return version;
}

}  // namespace tw::runtime
