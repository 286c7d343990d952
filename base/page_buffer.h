#pragma once
// A buffer of a size fixed at its making whose memory comes from the system directly: a page
// becomes memory only once it is written, and all of it goes back to the system with the buffer.
// Large bodies that many peers send at once so cost what has arrived, and nothing after.

#include <cstddef>
#include <string_view>
#include <utility>

#include "base/result.h"

namespace tw {

class PageBuffer {
 public:
  PageBuffer() = default;
  // Address space for `size` bytes; none of it is memory yet.
  static Result<PageBuffer> reserve(std::size_t size);
  PageBuffer(PageBuffer&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)),
        size_(std::exchange(other.size_, 0)),
        usable_(std::exchange(other.usable_, 0)) {}
  PageBuffer& operator=(PageBuffer&& other) noexcept {
    if (this != &other) {
      release();
      data_ = std::exchange(other.data_, nullptr);
      size_ = std::exchange(other.size_, 0);
      usable_ = std::exchange(other.usable_, 0);
    }
    return *this;
  }
  PageBuffer(const PageBuffer&) = delete;
  PageBuffer& operator=(const PageBuffer&) = delete;
  ~PageBuffer() { release(); }

  // The first `bytes` may be written from here on (at most size()).
  Status make_usable(std::size_t bytes);
  char* data() const { return data_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::string_view view() const { return {data_, size_}; }

 private:
  void release();

  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t usable_ = 0;  // Windows: committed so far
};

}  // namespace tw
