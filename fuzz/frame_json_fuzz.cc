// The control frame reader and the JSON decoder, on any bytes a peer may send.
#include "fuzz/fuzz_support.h"
#include "protocol/json.h"

using namespace tw;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::text_of(data, size);

  const auto value = protocol::decode_json(input);
  if (value) {
    // A raw NUL is never part of a JSON text, so it can only be trailing garbage.
    TW_FUZZ_CHECK(input.find('\0') == std::string_view::npos);
    const auto again = protocol::decode_json(protocol::encode_json(*value));
    TW_FUZZ_CHECK(again && *again == *value);
  }

  fuzz::ScriptedStream stream{std::string(input)};
  const auto body = protocol::read_control_frame(stream, protocol::MAX_CONTROL_REQUEST_BYTES,
                                                 "control request frame size is invalid");
  if (body) {
    TW_FUZZ_CHECK(size >= 4);
    const std::uint32_t length = protocol::frame_length(input);
    TW_FUZZ_CHECK(length >= 1 && length <= protocol::MAX_CONTROL_REQUEST_BYTES);
    TW_FUZZ_CHECK(*body == input.substr(4, length));
    (void)protocol::decode_json(*body);
  }
  return 0;
}
