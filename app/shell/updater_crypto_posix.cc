/*
 * Provides the Ed25519 check and the BLAKE2b-512 digest with OpenSSL's EVP interface; the deleters
 * free the key and context on every return path.
 */
#include <openssl/evp.h>

#include <memory>

#include "app/shell/updater_crypto.h"

namespace tw::shell {

namespace {

struct PkeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

}  // namespace

bool ed25519_verify(const std::array<std::uint8_t, 32>& key, const std::uint8_t* signature,
                    std::string_view message) {
  std::unique_ptr<EVP_PKEY, PkeyDeleter> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
  if (!pkey || !ctx) return false;
  // Ed25519 is one-shot: the init takes no digest, and the whole message goes to one
  // EVP_DigestVerify call with a fixed 64-byte signature. A failed creation or init gives false,
  // not an error.
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), signature, 64,
                          reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

Result<std::string> blake2b512(std::string_view data) {
  std::string digest(64, '\0');
  unsigned int size = 0;
  // The written size is compared with 64, so a shorter digest is reported as unavailable.
  if (EVP_Digest(data.data(), data.size(), reinterpret_cast<unsigned char*>(digest.data()), &size,
                 EVP_blake2b512(), nullptr) != 1 ||
      size != digest.size()) {
    return make_error("BLAKE2b-512 is not available");
  }
  return digest;
}

}  // namespace tw::shell
