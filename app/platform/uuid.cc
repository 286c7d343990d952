#include "app/platform/uuid.h"

namespace tw {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string describe_char(char c) {
  const auto byte = static_cast<unsigned char>(c);
  if (byte >= 0x20 && byte < 0x7f) return std::string("'") + c + "'";
  static constexpr char kDigits[] = "0123456789abcdef";
  return std::string("byte 0x") + kDigits[byte >> 4] + kDigits[byte & 15];
}

}  // namespace

Result<std::string> new_uuid_v4() {
  UuidBytes bytes{};
  TW_TRY(fill_random_bytes(bytes.data(), bytes.size()));
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);
  return format_uuid(bytes);
}

std::string format_uuid(const UuidBytes& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text.push_back(kDigits[bytes[i] >> 4]);
    text.push_back(kDigits[bytes[i] & 15]);
  }
  return text;
}

Result<UuidBytes> parse_uuid(std::string_view text) {
  std::size_t offset = 0;
  constexpr std::string_view kUrn = "urn:uuid:";
  if (text.size() >= kUrn.size()) {
    bool urn = true;
    for (std::size_t i = 0; i < kUrn.size(); ++i) {
      const char c = text[i];
      if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != kUrn[i]) urn = false;
    }
    if (urn) {
      text.remove_prefix(kUrn.size());
      offset = kUrn.size();
    }
  }
  if (offset == 0 && text.size() == 38 && text.front() == '{' && text.back() == '}') {
    text = text.substr(1, 36);
    offset = 1;
  }
  const bool hyphenated = text.size() == 36;
  if (!hyphenated && text.size() != 32) {
    return make_error("invalid length: expected 32 or 36 characters, found " +
                      std::to_string(text.size()));
  }
  UuidBytes bytes{};
  std::size_t digit = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const std::string position = " at position " + std::to_string(offset + i + 1);
    if (hyphenated && (i == 8 || i == 13 || i == 18 || i == 23)) {
      if (text[i] != '-') {
        return make_error("invalid group: expected '-', found " + describe_char(text[i]) +
                          position);
      }
      continue;
    }
    const int value = hex_value(text[i]);
    if (value < 0) {
      return make_error("invalid character: expected a hexadecimal digit, found " +
                        describe_char(text[i]) + position);
    }
    bytes[digit / 2] =
        static_cast<std::uint8_t>(bytes[digit / 2] | (digit % 2 == 0 ? value << 4 : value));
    ++digit;
  }
  return bytes;
}

}  // namespace tw
