// Windows command-line splitting and URL escaping in launch.
#include "app/control/launch_api.h"
#include "fuzz/fuzz_support.h"

using namespace tw;

namespace {

// The quoting that every CommandLineToArgvW-style splitter reads back as `argument`.
std::string quote_argument(const std::string& argument) {
  if (!argument.empty() && argument.find_first_of(" \t\"") == std::string::npos) return argument;
  std::string out = "\"";
  std::size_t slashes = 0;
  for (const char c : argument) {
    if (c == '\\') {
      ++slashes;
      continue;
    }
    out.append(c == '"' ? 2 * slashes + 1 : slashes, '\\');
    slashes = 0;
    out += c;
  }
  out.append(2 * slashes, '\\');
  return out + "\"";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::text_of(data, size);

  (void)control::split_command_line(input);
  (void)control::launch_target_name(input);

  const std::vector<std::string> arguments = fuzz::split_fields(input);
  std::string line;
  for (const auto& argument : arguments) {
    if (!line.empty()) line += ' ';
    line += quote_argument(argument);
  }
  TW_FUZZ_CHECK(control::split_command_line(line) == arguments);

  const std::string escaped = control::escape_url_for_shell(input);
  for (const char c : escaped) {
    const auto byte = static_cast<unsigned char>(c);
    TW_FUZZ_CHECK(byte > 0x20 && byte != 0x7F && c != '"' && c != '<' && c != '>' && c != '`');
  }
  if (input.find('%') == std::string_view::npos) {
    // Nothing else changes: decoding gives the address back.
    std::string decoded;
    for (std::size_t i = 0; i < escaped.size(); ++i) {
      if (escaped[i] == '%' && i + 2 < escaped.size()) {
        decoded += static_cast<char>(std::stoi(escaped.substr(i + 1, 2), nullptr, 16));
        i += 2;
      } else {
        decoded += escaped[i];
      }
    }
    TW_FUZZ_CHECK(decoded == input);
  }
  return 0;
}
