#include <windows.h>

#include <algorithm>

#include "base/os_error.h"
#include "base/page_buffer.h"

namespace tw {

namespace {
// Committed ahead of the bytes in steps of this, so a large body costs few calls.
constexpr std::size_t kCommitStep = 256 * 1024;
}  // namespace

Result<PageBuffer> PageBuffer::reserve(std::size_t size) {
  if (size == 0) return PageBuffer();
  // Reserved only: the system's commit charge grows as the bytes come (make_usable).
  void* pages = ::VirtualAlloc(nullptr, size, MEM_RESERVE, PAGE_NOACCESS);
  if (pages == nullptr) return last_os_error();
  PageBuffer buffer;
  buffer.data_ = static_cast<char*>(pages);
  buffer.size_ = size;
  return buffer;
}

Status PageBuffer::make_usable(std::size_t bytes) {
  bytes = std::min(bytes, size_);
  if (bytes <= usable_) return {};
  const std::size_t upto = std::min(size_, std::max(bytes, usable_ + kCommitStep));
  if (::VirtualAlloc(data_ + usable_, upto - usable_, MEM_COMMIT, PAGE_READWRITE) == nullptr) {
    return last_os_error();
  }
  usable_ = upto;
  return {};
}

void PageBuffer::release() {
  if (data_ != nullptr) ::VirtualFree(data_, 0, MEM_RELEASE);
  data_ = nullptr;
  size_ = 0;
  usable_ = 0;
}

}  // namespace tw
