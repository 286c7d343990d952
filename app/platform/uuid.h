#pragma once
// Random (version-4) UUIDs in canonical text form, and a lenient UUID text parser.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tw {

using UuidBytes = std::array<std::uint8_t, 16>;

// Fills `out` from the operating system's cryptographic random source.
Status fill_random_bytes(std::uint8_t* out, std::size_t size);

// A new version-4 UUID: 36 characters, lowercase hexadecimal, hyphenated 8-4-4-4-12.
Result<std::string> new_uuid_v4();

// Canonical text of any UUID.
std::string format_uuid(const UuidBytes& bytes);

// Accepts the hyphenated form, the 32 digits without hyphens, braces and a "urn:uuid:" prefix,
// in either case; the error describes the first fault.
Result<UuidBytes> parse_uuid(std::string_view text);

}  // namespace tw
