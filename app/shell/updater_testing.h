/*
 * Builds the inputs that the updater tests give to verify_minisign and install_update: a fresh
 * Ed25519 key that writes minisign public-key and signature files, options that turn those files
 * into malformed or forged variants, and small ustar archives. signature_file signs the data or
 * its BLAKE2b-512 digest, then signs that signature followed by the comment to make the global
 * line, the same pair the verifier checks.
 */
#pragma once
// Test helpers: a minisign signing key made on the spot (OpenSSL Ed25519, BLAKE2b-512 for the
// pre-hashed form) and tar archives of a few files. Never used by the program itself.

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tw::shell::testing {

inline std::string base64(std::string_view bytes) {
  // EVP_EncodeBlock writes 4 characters per 3 bytes, padded, then a NUL that the returned size
  // leaves out; 13 bytes give 20 characters in a 21-byte buffer, and the resize drops the NUL.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int size = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                   reinterpret_cast<const unsigned char*>(bytes.data()),
                                   static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(size));
  return out;
}

struct SignatureOptions {
  bool prehashed = true;
  std::string trusted_comment = "timestamp:1700000000\tfile:package";
  // The key id written into the signature; the key's own when empty.
  std::string key_id;
  // The global signature is made over this comment instead (a forged comment).
  std::string signed_comment;
  std::string algorithm;  // "Ed"/"ED" by `prehashed` when empty
};

class TestSigningKey {
 public:
  TestSigningKey() {
    key_ = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    if (key_ == nullptr) throw std::runtime_error("Ed25519 key generation failed");
    key_id_.assign(8, '\0');
    // The key id is 8 random bytes, so two keys almost surely differ, which the "other key's id"
    // case relies on.
    RAND_bytes(reinterpret_cast<unsigned char*>(key_id_.data()), 8);
  }
  ~TestSigningKey() { EVP_PKEY_free(key_); }
  TestSigningKey(const TestSigningKey&) = delete;
  TestSigningKey& operator=(const TestSigningKey&) = delete;

  const std::string& key_id() const { return key_id_; }
  void set_key_id(std::string id) { key_id_ = std::move(id); }

  std::string public_key_file() const {
    std::string raw(32, '\0');
    std::size_t size = raw.size();
    EVP_PKEY_get_raw_public_key(key_, reinterpret_cast<unsigned char*>(raw.data()), &size);
    char hex[17];
    for (int i = 0; i < 8; ++i) {
      // The hex id in the comment lists the key id's bytes from last to first; the parser checks
      // only this line's prefix.
      std::snprintf(hex + 2 * i, 3, "%02X", static_cast<unsigned char>(key_id_[7 - i]));
    }
    return "untrusted comment: minisign public key " + std::string(hex, 16) + "\n" +
           base64("Ed" + key_id_ + raw) + "\n";
  }
  // The configured form: base64 of the public-key file.
  std::string configured_public_key() const { return base64(public_key_file()); }

  std::string sign_raw(std::string_view message) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    std::string signature(64, '\0');
    std::size_t size = signature.size();
    const bool ok =
        ctx != nullptr && EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_) == 1 &&
        EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(signature.data()), &size,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
    EVP_MD_CTX_free(ctx);
    if (!ok) throw std::runtime_error("Ed25519 signing failed");
    return signature;
  }

  // The text of a minisign signature file over `data`.
  std::string signature_file(std::string_view data, const SignatureOptions& options = {}) const {
    std::string message(data);
    if (options.prehashed) {
      // In the pre-hashed form, the signed message is the 64-byte BLAKE2b-512 digest instead of
      // the data.
      message.assign(64, '\0');
      unsigned int size = 0;
      EVP_Digest(data.data(), data.size(), reinterpret_cast<unsigned char*>(message.data()), &size,
                 EVP_blake2b512(), nullptr);
    }
    const std::string signature = sign_raw(message);
    const std::string algorithm =
        !options.algorithm.empty() ? options.algorithm : (options.prehashed ? "ED" : "Ed");
    const std::string id = options.key_id.empty() ? key_id_ : options.key_id;
    const std::string& comment =
        options.signed_comment.empty() ? options.trusted_comment : options.signed_comment;
    // The global signature covers the raw 64 signature bytes followed by the comment; a
    // signed_comment makes it cover text that the file does not hold.
    const std::string global = sign_raw(signature + comment);
    return "untrusted comment: signature from minisign secret key\n" +
           base64(algorithm + id + signature) + "\ntrusted comment: " + options.trusted_comment +
           "\n" + base64(global) + "\n";
  }

 private:
  EVP_PKEY* key_ = nullptr;
  std::string key_id_;
};

struct TarEntry {
  std::string name;
  std::string content;
  char type = '0';
};

// A POSIX ustar archive of the entries, ended by two zero blocks.
inline std::string make_tar(const std::vector<TarEntry>& entries) {
  std::string archive;
  for (const auto& entry : entries) {
    std::string header(512, '\0');
    header.replace(0, entry.name.size(), entry.name);
    std::snprintf(&header[100], 8, "%07o", 0755);
    std::snprintf(&header[108], 8, "%07o", 0);
    std::snprintf(&header[116], 8, "%07o", 0);
    std::snprintf(&header[124], 12, "%011llo",
                  static_cast<unsigned long long>(entry.content.size()));
    std::snprintf(&header[136], 12, "%011o", 0);
    header[156] = entry.type;
    header.replace(257, 6, std::string("ustar\0", 6));
    header.replace(263, 2, "00");
    // The checksum is summed with its own 8-byte field set to spaces, then written as six octal
    // digits, snprintf's NUL, and a space at 155.
    header.replace(148, 8, "        ");
    unsigned sum = 0;
    for (const char c : header) sum += static_cast<unsigned char>(c);
    std::snprintf(&header[148], 8, "%06o", sum);
    header[155] = ' ';
    archive += header;
    archive += entry.content;
    // Content is padded with zeros to a whole 512-byte block: 3 bytes get 509 zeros, and 512 bytes
    // get none.
    archive.append((512 - entry.content.size() % 512) % 512, '\0');
  }
  archive.append(1024, '\0');
  return archive;
}

}  // namespace tw::shell::testing
