#pragma once
// What every fuzz target shares: the input as text, a stream over it, and a check that stops the
// run with the input that broke a property.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/frame.h"

namespace tw::fuzz {

inline std::string_view text_of(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// NUL separates the fields of an input (arguments, a file and what it signs, ...).
inline std::vector<std::string> split_fields(std::string_view text) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find('\0', start);
    fields.emplace_back(text.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) return fields;
    start = end + 1;
  }
}

// A peer that has sent `input` and then closed; what we write lands in `written`, which may
// outlive the stream.
class ScriptedStream final : public ByteStream {
 public:
  explicit ScriptedStream(std::string input, std::string* written = nullptr)
      : input_(std::move(input)), written_(written != nullptr ? written : &own_) {}
  Result<std::size_t> read_some(char* data, std::size_t size) override {
    const std::size_t n = std::min(size, input_.size() - read_);
    std::memcpy(data, input_.data() + read_, n);
    read_ += n;
    return n;
  }
  Result<std::size_t> write_some(const char* data, std::size_t size) override {
    written_->append(data, size);
    return size;
  }

 private:
  std::string input_;
  std::string own_;
  std::string* written_;
  std::size_t read_ = 0;
};

}  // namespace tw::fuzz

// Unlike assert, active in every build type.
#define TW_FUZZ_CHECK(condition)                                                            \
  do {                                                                                      \
    if (!(condition)) {                                                                     \
      std::fprintf(stderr, "%s:%d: property broken: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                         \
    }                                                                                       \
  } while (false)
