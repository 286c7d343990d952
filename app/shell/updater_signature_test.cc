// Fixed minisign vectors (made once with OpenSSL's Ed25519), so that each platform's primitives
// are checked against the same bytes.

#include <gtest/gtest.h>

#include "app/shell/updater.h"
#include "base/base64.h"

namespace tw::shell {
namespace {

constexpr std::string_view kPackage = "Tesselwick update package\n";
constexpr std::string_view kPublicKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgNUUwMzdFQjBCMDY5NUI4NgpSV1NHVzJtd3NINERY"
    "bFgwRGRWd2VVY3c5aWt0ZVhQVnd3RGNWdmZGeUNUK0JDb2toT0dPR0cyaAo=";
// The default form: BLAKE2b-512 of the file, then Ed25519.
constexpr std::string_view kPrehashed =
    "dW50cnVzdGVkIGNvbW1lbnQ6IHNpZ25hdHVyZSBmcm9tIG1pbmlzaWduIHNlY3JldCBrZXkKUlVTR1cybXdzSDREWHRo"
    "Y3VySWpOS3NXOE1hdkdSUkN6d0swblh5TU9CRThDWVNERVZESW5YSUVJTnVMN1BjTmhacGpMZVF2OVFidmxzMW50YWhr"
    "NVlrZHNIeTJiaWlIbVF3PQp0cnVzdGVkIGNvbW1lbnQ6IHRpbWVzdGFtcDoxNzAwMDAwMDAwCWZpbGU6cGFja2FnZQpn"
    "Z3JxdWN6ekpuOU1uU2Rjd0tiZnpZbkxoRk5UNW5NZUdmd0gxa0lmYS96UGZLcGlMUG5rRHRwME16bDZTbkFMd3NkRzhE"
    "MHAvQ2NZelpIZ3pJV01DUT09Cg==";
// The legacy form: Ed25519 over the file itself.
constexpr std::string_view kPlain =
    "dW50cnVzdGVkIGNvbW1lbnQ6IHNpZ25hdHVyZSBmcm9tIG1pbmlzaWduIHNlY3JldCBrZXkKUldTR1cybXdzSDREWHE1"
    "U3pQUHZ4cUVEZmF6YUJlVDJyZFBMMDBKcnJIWURuRWlxYlpoQk9tdHJCeG93Ym1vQ0lRNGlBM2ljTUpSdWFwcFhLN3Jl"
    "R3ZpemlwMW9rNVBRWFFZPQp0cnVzdGVkIGNvbW1lbnQ6IHRpbWVzdGFtcDoxNzAwMDAwMDAwCWZpbGU6cGFja2FnZQps"
    "ME8xTXZTWnp0UDFtd2QyeThqRld6UTFIUmlCd1VCRnQwczExRWxTZnZydjl2eGFBL1FYaC9xdDhMTXRDanQ1V2NXTEZT"
    "TmRZaWNMOGdRNnR5NVFCQT09Cg==";

TEST(MinisignVectors, BothFormsVerifyAndAnyChangedByteIsRefused) {
  auto key = decode_updater_public_key(kPublicKey);
  ASSERT_TRUE(key.ok()) << key.error().message;
  for (const std::string_view encoded : {kPrehashed, kPlain}) {
    auto signature = base64_decode(encoded);
    ASSERT_TRUE(signature.ok());
    EXPECT_TRUE(verify_minisign(*key, *signature, kPackage).ok());

    std::string tampered(kPackage);
    tampered[0] = 't';
    auto refused = verify_minisign(*key, *signature, tampered);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message, "the package signature is not valid");

    // The trusted comment is covered by the global signature.
    std::string forged = *signature;
    forged.replace(forged.find("file:package"), 12, "file:another");
    refused = verify_minisign(*key, forged, kPackage);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message, "the trusted comment signature is not valid");
  }
}

}  // namespace
}  // namespace tw::shell
