#pragma once
// Standard base64 (RFC 4648 alphabet, "=" padding, no line breaks).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tw {

std::size_t base64_encoded_size(std::size_t bytes);

// Appends to `out`, growing it once; a capture reply writes its image straight into the string
// that the JSON value then takes over. Throws std::bad_alloc like any string growth.
void base64_append(const std::uint8_t* data, std::size_t size, std::string& out);

// Strict: "not valid base64" for anything but the one encoding of some bytes (padding where
// due, zero bits below the last byte, nothing else).
Result<std::string> base64_decode(std::string_view text);

}  // namespace tw
