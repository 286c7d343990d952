// tesselwickctl's command line (NUL separates the arguments): what it parses is what it sends.
#include <sstream>

#include "ctl/client.h"
#include "ctl/process_context.h"
#include "fuzz/fuzz_support.h"

using namespace tw;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Through the program's own reading of argv, which refuses what is not UTF-8.
  std::vector<std::string> fields = fuzz::split_fields(fuzz::text_of(data, size));
  std::vector<char*> argv{const_cast<char*>("tesselwickctl")};
  for (auto& field : fields) argv.push_back(field.data());
  auto read = ctl::command_line_arguments(static_cast<int>(argv.size()), argv.data());
  if (!read) return 0;
  const std::vector<std::string> arguments = std::move(*read);

  std::string sent;
  ctl::ClientHooks hooks;
  hooks.connect = [&](const std::string&) -> Result<std::unique_ptr<ByteStream>> {
    return std::unique_ptr<ByteStream>(new fuzz::ScriptedStream(
        protocol::frame(R"({"data":{},"requestId":"fuzz-1","success":true})"), &sent));
  };
  hooks.request_id = [] { return std::string("fuzz-1"); };
  const auto environment = [](std::string_view name) -> std::optional<std::string> {
    if (name == "TESSELWICK_BRIDGE_SOCKET") return "/nonexistent/bridge.sock";
    return std::nullopt;
  };

  std::ostringstream out, err;
  const int code = ctl::ctl_main(arguments, environment, out, err, hooks);
  TW_FUZZ_CHECK(code == 0 || code == 1);
  if (!err.str().empty()) TW_FUZZ_CHECK(protocol::decode_json(err.str()).ok());

  const auto invocation = ctl::parse_invocation(arguments);
  if (!invocation || invocation->kind != ctl::Invocation::Kind::request) {
    TW_FUZZ_CHECK(sent.empty());
    return 0;
  }
  if (sent.empty()) return 0;  // refused before connecting
  TW_FUZZ_CHECK(sent.size() > 4);
  const auto request = protocol::decode_json(std::string_view(sent).substr(4));
  TW_FUZZ_CHECK(request.ok());
  TW_FUZZ_CHECK((*request)["command"] == invocation->command);
  TW_FUZZ_CHECK((*request)["arguments"] == protocol::Json(invocation->arguments));
  return 0;
}
