// Minisign signatures: the file formats here, the primitives in updater_crypto_*.cc.

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "app/shell/updater.h"
#include "app/shell/updater_crypto.h"

namespace tw::shell {

namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
constexpr std::size_t kSignatureBytes = 64;

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// The lines of a small text file; a final line feed ends the last line, "\r\n" counts as one.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

}  // namespace

Result<std::string> decode_base64(std::string_view text) {
  if (text.size() % 4 != 0) return make_error("not valid base64");
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int v[4];
    int padding = 0;
    for (int j = 0; j < 4; ++j) {
      const char c = text[i + j];
      if (c == '=' && last && j >= 2 && (j == 3 || text[i + 3] == '=')) {
        v[j] = 0;
        ++padding;
        continue;
      }
      v[j] = base64_value(c);
      if (v[j] < 0 || padding > 0) return make_error("not valid base64");
    }
    const std::uint32_t n =
        (static_cast<std::uint32_t>(v[0]) << 18) | (static_cast<std::uint32_t>(v[1]) << 12) |
        (static_cast<std::uint32_t>(v[2]) << 6) | static_cast<std::uint32_t>(v[3]);
    // Bits below the last whole byte must be zero, so each text has one decoding.
    if ((padding == 1 && (n & 0xff) != 0) || (padding == 2 && (n & 0xffff) != 0)) {
      return make_error("not valid base64");
    }
    out.push_back(static_cast<char>(n >> 16));
    if (padding < 2) out.push_back(static_cast<char>((n >> 8) & 0xff));
    if (padding < 1) out.push_back(static_cast<char>(n & 0xff));
  }
  return out;
}

Result<MinisignPublicKey> parse_minisign_public_key(std::string_view file_text) {
  const auto lines = split_lines(file_text);
  if (lines.size() != 2 || !lines[0].starts_with(kUntrustedPrefix)) {
    return make_error("the public key is not a minisign public-key file");
  }
  auto raw = decode_base64(lines[1]);
  if (!raw || raw->size() != 42) return make_error("the public key line is malformed");
  if (raw->compare(0, 2, "Ed") != 0) {
    return make_error("the public key is not an Ed25519 minisign key");
  }
  MinisignPublicKey key;
  std::copy_n(raw->begin() + 2, 8, key.key_id.begin());
  std::copy_n(raw->begin() + 10, 32, key.key.begin());
  return key;
}

Result<MinisignPublicKey> decode_updater_public_key(std::string_view base64_file) {
  auto file = decode_base64(base64_file);
  if (!file) return make_error("the updater public key is not base64");
  return parse_minisign_public_key(*file);
}

Status verify_minisign(const MinisignPublicKey& key, std::string_view signature_file,
                       std::string_view data) {
  const auto lines = split_lines(signature_file);
  if (lines.size() != 4 || !lines[0].starts_with(kUntrustedPrefix) ||
      !lines[2].starts_with(kTrustedPrefix)) {
    return make_error("the signature is not a minisign signature file");
  }
  auto raw = decode_base64(lines[1]);
  if (!raw || raw->size() != 2 + 8 + kSignatureBytes) {
    return make_error("the signature line is malformed");
  }
  const std::string_view algorithm = std::string_view(*raw).substr(0, 2);
  if (algorithm != "Ed" && algorithm != "ED") {
    return make_error("the signature algorithm is not supported");
  }
  if (std::memcmp(key.key_id.data(), raw->data() + 2, key.key_id.size()) != 0) {
    return make_error("the package was signed with a different key");
  }
  const auto* signature = reinterpret_cast<const std::uint8_t*>(raw->data() + 10);
  bool valid = false;
  if (algorithm == "ED") {
    auto digest = blake2b512(data);
    if (!digest) return std::move(digest).error();
    valid = ed25519_verify(key.key, signature, *digest);
  } else {
    valid = ed25519_verify(key.key, signature, data);
  }
  if (!valid) return make_error("the package signature is not valid");

  auto global = decode_base64(lines[3]);
  if (!global || global->size() != kSignatureBytes) {
    return make_error("the trusted comment signature is malformed");
  }
  const std::string_view trusted = lines[2].substr(kTrustedPrefix.size());
  std::string signed_comment(reinterpret_cast<const char*>(signature), kSignatureBytes);
  signed_comment.append(trusted);
  if (!ed25519_verify(key.key, reinterpret_cast<const std::uint8_t*>(global->data()),
                      signed_comment)) {
    return make_error("the trusted comment signature is not valid");
  }
  return {};
}

}  // namespace tw::shell
