/*
 * The lvalue overload copies the error and defers to the rvalue one, which builds "<context>:
 * <message>" in a single reserved buffer and moves the error out.
 */
#include "base/error.h"

#include <utility>

namespace tw {

Error Error::with_context(std::string_view context) const& {
  return Error(*this).with_context(context);
}

Error Error::with_context(std::string_view context) && {
  std::string text;
  text.reserve(context.size() + 2 + message.size());
  text.append(context).append(": ").append(message);
  message = std::move(text);
  return std::move(*this);
}

}  // namespace tw
