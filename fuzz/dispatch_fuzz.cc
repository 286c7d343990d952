// The dispatcher's grammar on the fake desktop: a whole request when the input starts with "{",
// otherwise a command and its arguments separated by NUL.
#include "app/control/desktop_fake.h"
#include "fuzz/fuzz_support.h"

using namespace tw;
using namespace tw::control::testing;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::text_of(data, size);
  protocol::Json request;
  if (input.starts_with('{')) {
    auto decoded = protocol::decode_json(input);
    if (!decoded) return 0;
    request = std::move(*decoded);
  } else {
    auto fields = fuzz::split_fields(input);
    const std::string command = fields.front();
    fields.erase(fields.begin());
    request = protocol::control_request("fuzz", command, fields);
  }

  FakeDesktop fake;
  fake.windows.windows.emplace_back(0x1001, u"Editor", control::WindowRect{10, 20, 300, 200}, 41,
                                    7);
  fake.windows.windows.emplace_back(0x1002, u"Terminal", control::WindowRect{0, 0, 80, 60}, 42, 8,
                                    false);
  const protocol::Json reply = control::dispatch_control_request(request, fake.desktop);
  TW_FUZZ_CHECK(reply.is_object() && reply.contains("success") && reply["success"].is_boolean());
  TW_FUZZ_CHECK(reply.contains("requestId") && reply["requestId"].is_string());
  if (!reply["success"].get<bool>()) {
    const auto error = reply.find("error");
    TW_FUZZ_CHECK(error != reply.end() && error->is_object());
    TW_FUZZ_CHECK(error->value("message", protocol::Json()).is_string() &&
                  error->value("code", protocol::Json()).is_string());
  }
  (void)protocol::encode_json(reply);
  return 0;
}
