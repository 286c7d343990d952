#pragma once
// A value or an error: the result of every fallible operation of ours (the error in
// base/error.h).

#include <type_traits>
#include <utility>
#include <variant>

#include "base/error.h"

namespace tw {

template <class T, class E = Error>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(E error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  E& error() & { return std::get<1>(v_); }
  const E& error() const& { return std::get<1>(v_); }
  E&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  Result(E error) : error_(std::move(error)), failed_(true) {}  // NOLINT

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const E& error() const& { return error_; }
  E&& error() && { return std::move(error_); }

 private:
  E error_{};
  bool failed_ = false;
};

using Status = Result<void>;

}  // namespace tw

// Early return of a failed Result or Status from a function whose result takes that error:
//   TW_TRY(write_all(fd, text));
//   TW_ASSIGN_OR_RETURN(auto bytes, read_whole_file(path));
// Plain statements (no statement expressions), so both work with every compiler we build with.
#define TW_TRY(...)                                                     \
  do {                                                                  \
    auto&& tw_try_result_ = (__VA_ARGS__);                              \
    if (!tw_try_result_.ok()) return std::move(tw_try_result_).error(); \
  } while (false)

#define TW_ASSIGN_OR_RETURN(lhs, ...) \
  TW_ASSIGN_OR_RETURN_IMPL_(TW_RESULT_CONCAT_(tw_result_, __LINE__), lhs, __VA_ARGS__)

#define TW_ASSIGN_OR_RETURN_IMPL_(result, lhs, ...)   \
  auto result = (__VA_ARGS__);                        \
  if (!result.ok()) return std::move(result).error(); \
  lhs = std::move(result).value()

#define TW_RESULT_CONCAT_INNER_(a, b) a##b
#define TW_RESULT_CONCAT_(a, b) TW_RESULT_CONCAT_INNER_(a, b)
