// The connector.json reader: what it accepts it writes back as the same record.
#include "app/connector/connector_state.h"
#include "fuzz/fuzz_support.h"

using namespace tw;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::text_of(data, size);
  (void)connector::validate_connector_id(input);
  const auto record = connector::parse_connector_state(input);
  if (!record) return 0;
  TW_FUZZ_CHECK(input.find('\0') == std::string_view::npos);
  TW_FUZZ_CHECK(connector::validate_connector_id(record->id).ok());
  const std::string written = connector::connector_written_form(*record);
  const auto again = connector::parse_connector_state(written);
  TW_FUZZ_CHECK(again && *again == *record);
  TW_FUZZ_CHECK(connector::connector_written_form(*again) == written);
  return 0;
}
