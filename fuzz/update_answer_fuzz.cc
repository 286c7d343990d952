// The update-check answer, the versions in it and the download address it names.
#include "app/shell/updater.h"
#include "fuzz/fuzz_support.h"

using namespace tw;

namespace {

int sign(int v) {
  return (v > 0) - (v < 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::text_of(data, size);
  if (const auto manifest = shell::parse_update_manifest(input)) {
    TW_FUZZ_CHECK(shell::parse_version(manifest->version).ok());
    TW_FUZZ_CHECK(!manifest->url.empty() && !manifest->signature.empty());
    (void)shell::check_update_address(manifest->url, false);
  }

  // Two versions: precedence is an order.
  const auto fields = fuzz::split_fields(input);
  const auto a = shell::parse_version(fields[0]);
  if (a) TW_FUZZ_CHECK(shell::compare_versions(*a, *a) == 0);
  if (fields.size() > 1) {
    const auto b = shell::parse_version(fields[1]);
    if (a && b) {
      TW_FUZZ_CHECK(sign(shell::compare_versions(*a, *b)) ==
                    -sign(shell::compare_versions(*b, *a)));
    }
  }

  for (const bool development : {false, true})
    (void)shell::check_update_address(input, development);
  const std::string name = shell::package_file_name(input);
  TW_FUZZ_CHECK(!name.empty() && name.find('/') == std::string::npos);
  return 0;
}
