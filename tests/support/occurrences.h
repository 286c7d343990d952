#pragma once
// How often a text stands in another, as tests count what a log shows.

#include <cstddef>
#include <string_view>

namespace tw::testing {

inline std::size_t occurrences(std::string_view text, std::string_view what) {
  std::size_t count = 0;
  for (auto at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) {
    ++count;
  }
  return count;
}

}  // namespace tw::testing
