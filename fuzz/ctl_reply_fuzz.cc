// tesselwickctl reading whatever the control endpoint answers: a frame whose body is the input,
// or (input starting with "#") the input itself as the raw stream.
#include <sstream>

#include "ctl/client.h"
#include "fuzz/fuzz_support.h"

using namespace tw;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::text_of(data, size);
  const std::string stream_bytes =
      input.starts_with('#') ? std::string(input.substr(1)) : protocol::frame(input);

  ctl::ClientHooks hooks;
  hooks.connect = [&](const std::string&) -> Result<std::unique_ptr<ByteStream>> {
    return std::unique_ptr<ByteStream>(new fuzz::ScriptedStream(stream_bytes));
  };
  hooks.request_id = [] { return std::string("fuzz-1"); };
  const auto environment = [](std::string_view name) -> std::optional<std::string> {
    if (name == "TESSELWICK_BRIDGE_SOCKET") return "/nonexistent/bridge.sock";
    return std::nullopt;
  };
  for (const bool compact : {false, true}) {
    std::vector<std::string> arguments{"bridge", "status"};
    if (compact) arguments.push_back("--compact");
    std::ostringstream out, err;
    const int code = ctl::ctl_main(arguments, environment, out, err, hooks);
    TW_FUZZ_CHECK(code == 0 || code == 1);
    // Whatever happened, each stream carries whole JSON values only.
    if (!out.str().empty()) TW_FUZZ_CHECK(protocol::decode_json(out.str()).ok());
    if (!err.str().empty()) {
      const auto envelope = protocol::decode_json(err.str());
      TW_FUZZ_CHECK(envelope && envelope->is_object() && code == 1);
    }
    TW_FUZZ_CHECK(!out.str().empty() || !err.str().empty());
  }
  return 0;
}
