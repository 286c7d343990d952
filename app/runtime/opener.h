#pragma once
// Hands an address to the user's default handler.

#include <string>

#include "base/result.h"

namespace tw::runtime {

// Started through an argument vector, never a shell; does not wait for the handler.
Status open_with_default_handler(const std::string& url);

}  // namespace tw::runtime
