// The readers of the service's answers, each on the same body.
#include "app/connector/service_records.h"
#include "app/connector/strict_json.h"
#include "fuzz/fuzz_support.h"

using namespace tw;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::text_of(data, size);
  const bool has_nul = input.find('\0') != std::string_view::npos;
  // Every reader runs, whatever the others made of the body.
  const int accepted = int{connector::read_json_object(input, "record").ok()} +
                       int{connector::read_device_token_response(input).ok()} +
                       int{connector::read_device_token_error(input).ok()} +
                       int{connector::read_connector_authorization_response(input).ok()};
  const bool registration = connector::read_registration_response(input).ok();
  TW_FUZZ_CHECK(!has_nul || (accepted == 0 && !registration));
  return 0;
}
