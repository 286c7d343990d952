// libgcrypt (Debian's MinGW build): the Windows crypto API has neither Ed25519 nor BLAKE2b.

#include <gcrypt.h>

#include <mutex>

#include "app/shell/updater_crypto.h"

namespace tw::shell {

namespace {

void initialize() {
  static std::once_flag once;
  // call_once runs the library setup once even when several worker threads verify at the same
  // time; each public function calls initialize first.
  std::call_once(once, [] {
    gcry_check_version(nullptr);
    // Only public keys pass through here: no secure memory is needed.
    gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
  });
}

// Releases its expression on every return, including when a later build fails after an earlier one
// succeeded.
struct Sexp {
  gcry_sexp_t value = nullptr;
  ~Sexp() { gcry_sexp_release(value); }
};

}  // namespace

bool ed25519_verify(const std::array<std::uint8_t, 32>& key, const std::uint8_t* signature,
                    std::string_view message) {
  initialize();
  Sexp public_key;
  Sexp signed_value;
  Sexp data;
  // The 64-byte signature is split into r (first 32 bytes) and s (last 32); the message goes in
  // whole with the eddsa flags. Any build failure gives false.
  if (gcry_sexp_build(&public_key.value, nullptr,
                      "(public-key (ecc (curve Ed25519) (flags eddsa) (q %b)))",
                      static_cast<int>(key.size()), key.data()) != 0 ||
      gcry_sexp_build(&signed_value.value, nullptr, "(sig-val (eddsa (r %b) (s %b)))", 32,
                      signature, 32, signature + 32) != 0 ||
      gcry_sexp_build(&data.value, nullptr, "(data (flags eddsa) (hash-algo sha512) (value %b))",
                      static_cast<int>(message.size()), message.data()) != 0) {
    return false;
  }
  return gcry_pk_verify(signed_value.value, data.value, public_key.value) == 0;
}

Result<std::string> blake2b512(std::string_view data) {
  initialize();
  std::string digest(64, '\0');
  // gcry_md_hash_buffer reports no status, so this function always returns the digest.
  gcry_md_hash_buffer(GCRY_MD_BLAKE2B_512, digest.data(), data.data(), data.size());
  return digest;
}

}  // namespace tw::shell
