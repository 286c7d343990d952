/*
 * for_answer reserves the whole room once; append then copies each chunk in place and makes more
 * pages usable only when a write passes the usable part.
 */
#include "app/platform/http_body_buffer.h"

#include <algorithm>

namespace tw {

Result<HttpBodyBuffer> HttpBodyBuffer::for_answer(std::optional<std::uint64_t> announced,
                                                  std::uint64_t cap) {
  // An announced length above the cap is ignored: with 10 MiB announced and an 8 MiB cap, 8 MiB
  // are reserved.
  const std::uint64_t room = announced && *announced <= cap ? *announced : cap;
  if (room > SIZE_MAX) return make_error("the answer does not fit in memory");
  HttpBodyBuffer buffer;
  TW_ASSIGN_OR_RETURN(buffer.pages_, PageBuffer::reserve(static_cast<std::size_t>(room)));
  return buffer;
}

Status HttpBodyBuffer::append(std::string_view chunk) {
  // Written as a subtraction so that size_ + chunk.size() cannot overflow; size_ never passes
  // pages_.size().
  if (chunk.size() > pages_.size() - size_) {
    return make_error("the answer is longer than the room made for it");
  }
  const std::size_t needed = size_ + chunk.size();
  if (needed > usable_) {
    // Grows by at least one step but never past the reservation: with 0 usable and 300 bytes
    // needed, it makes usable the smaller of 1 MiB and the reserved size.
    const std::size_t next = std::min(pages_.size(), std::max(needed, usable_ + kGrowthStep));
    TW_TRY(pages_.make_usable(next));
    usable_ = next;
  }
  std::copy(chunk.begin(), chunk.end(), pages_.data() + size_);
  size_ += chunk.size();
  return {};
}

}  // namespace tw
