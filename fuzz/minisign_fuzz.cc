// The minisign public-key and signature parsers. The input is a signature file, NUL, and the
// data it signs; the key is fixed, its secret half was made for the seed corpus and dropped.
#include "app/shell/updater.h"
#include "base/base64.h"
#include "fuzz/fuzz_support.h"

using namespace tw;

namespace {

constexpr std::string_view kConfiguredKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgMDgwNzA2MDUwNDAzMDIwMQpSV1FCQWdNRUJRWUhD"
    "RThvVlltMFVoQWhMTlhkaE1DcDgzd0UzMUxOdWxTaWxDQUp3V241ekdsNQo=";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const shell::MinisignPublicKey key = *shell::decode_updater_public_key(kConfiguredKey);
  const std::string_view input = fuzz::text_of(data, size);

  (void)shell::parse_minisign_public_key(input);
  (void)shell::decode_updater_public_key(input);
  if (const auto decoded = base64_decode(input)) {
    // What decodes is exactly one encoding of its bytes.
    TW_FUZZ_CHECK(decoded->size() == input.size() / 4 * 3 - (input.ends_with("==")  ? 2
                                                             : input.ends_with('=') ? 1
                                                                                    : 0));
  }

  const std::size_t split = input.find('\0');
  const std::string_view signature = input.substr(0, split);
  const std::string_view signed_data =
      split == std::string_view::npos ? std::string_view() : input.substr(split + 1);
  (void)shell::verify_minisign(key, signature, signed_data);
  return 0;
}
