/*
 * POSIX side of PageBuffer: the whole size is mapped at once as private anonymous pages, so the
 * system supplies memory only for pages that are touched.
 */
#include <sys/mman.h>

#include <cerrno>

#include "base/os_error.h"
#include "base/page_buffer.h"

namespace tw {

Result<PageBuffer> PageBuffer::reserve(std::size_t size) {
  if (size == 0) return PageBuffer();
  // Untouched pages of a private anonymous mapping take no memory.
  void* pages = ::mmap(nullptr, size, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (pages == MAP_FAILED) return os_error(errno);
  PageBuffer buffer;
  buffer.data_ = static_cast<char*>(pages);
  buffer.size_ = size;
  buffer.usable_ = size;
  return buffer;
}

// Nothing to commit here, because the mapping is writable from the start and reserve already set
// usable_ to the full size.
Status PageBuffer::make_usable(std::size_t) {
  return {};
}

void PageBuffer::release() {
  if (data_ != nullptr) ::munmap(data_, size_);
  data_ = nullptr;
  size_ = 0;
  usable_ = 0;
}

}  // namespace tw
