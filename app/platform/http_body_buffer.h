#pragma once
// A large answer body held whole without ever being copied: address space for the length the
// server announced (or, without one, for the cap), and memory only for what has arrived, made
// usable a bounded step at a time. So a body costs its own size plus at most one step, never
// the twice-over of a buffer that doubles.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/page_buffer.h"
#include "base/result.h"

namespace tw {

class HttpBodyBuffer {
 public:
  static constexpr std::size_t kGrowthStep = 1024 * 1024;

  HttpBodyBuffer() = default;
  // Room for the announced length when there is one within `cap`, else for `cap` bytes.
  static Result<HttpBodyBuffer> for_answer(std::optional<std::uint64_t> announced,
                                           std::uint64_t cap);

  // Fails, keeping what it has, once the bytes would pass the room.
  Status append(std::string_view chunk);
  std::string_view view() const { return {pages_.data(), size_}; }
  std::size_t size() const { return size_; }
  // The bytes made usable so far: what the body may cost in memory.
  std::size_t capacity() const { return usable_; }

 private:
  PageBuffer pages_;
  std::size_t size_ = 0;
  std::size_t usable_ = 0;
};

}  // namespace tw
