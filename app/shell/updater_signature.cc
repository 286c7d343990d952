// Minisign signatures: the file formats here, the primitives in updater_crypto_*.cc.

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "app/shell/updater.h"
#include "app/shell/updater_crypto.h"
#include "base/base64.h"

namespace tw::shell {

namespace {

// Both prefixes are matched with starts_with only, so text after them, such as the key id in a
// public key's untrusted comment, is never checked.
constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
// An Ed25519 signature is 64 bytes, so the signature line decodes to 2 algorithm bytes, 8 key-id
// bytes and these 64, which is 74 bytes in all.
constexpr std::size_t kSignatureBytes = 64;

// The lines of a small text file; a final line feed ends the last line, "\r\n" counts as one.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  // Empty input gives no lines, and "a\nb\n" gives two lines, not three, because the loop ends
  // once the text after the last line feed is empty.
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

Result<MinisignPublicKey> parse_minisign_public_key(std::string_view file_text) {
  const auto lines = split_lines(file_text);
  if (lines.size() != 2 || !lines[0].starts_with(kUntrustedPrefix)) {
    return make_error("the public key is not a minisign public-key file");
  }
  auto raw = base64_decode(lines[1]);
  // The 42 bytes are the two-byte tag "Ed", an 8-byte key id and the 32-byte Ed25519 public key,
  // copied out below from offsets 2 and 10.
  if (!raw || raw->size() != 42) return make_error("the public key line is malformed");
  if (raw->compare(0, 2, "Ed") != 0) {
    return make_error("the public key is not an Ed25519 minisign key");
  }
  MinisignPublicKey key;
  std::copy_n(raw->begin() + 2, 8, key.key_id.begin());
  std::copy_n(raw->begin() + 10, 32, key.key.begin());
  return key;
}

// The configured key is the whole public-key file encoded once more in base64, so it is decoded
// and then parsed as a file.
Result<MinisignPublicKey> decode_updater_public_key(std::string_view base64_file) {
  auto file = base64_decode(base64_file);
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
  auto raw = base64_decode(lines[1]);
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
  // ED signs the BLAKE2b-512 digest of the data rather than the data itself, so a signature
  // checked under the other tag fails here.
  if (algorithm == "ED") {
    auto digest = blake2b512(data);
    if (!digest) return std::move(digest).error();
    valid = ed25519_verify(key.key, signature, *digest);
  } else {
    valid = ed25519_verify(key.key, signature, data);
  }
  if (!valid) return make_error("the package signature is not valid");

  // The global signature covers the 64 signature bytes followed by the trusted comment without its
  // prefix, which ties the comment to this exact package signature.
  auto global = base64_decode(lines[3]);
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
