#pragma once
// JSON on the control protocol: objects keep their keys sorted, bodies are compact.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace tw::protocol {

using Json = nlohmann::json;

inline constexpr int kMaxJsonNesting = 128;

// One JSON value filling the body; only space, tab, CR and LF may follow it.
Result<Json> decode_json(std::string_view body);

// Compact, keys in ascending byte order, no trailing newline.
std::string encode_json(const Json& value);
// The same text, appended to `out`.
void append_json(const Json& value, std::string& out);

// True when the JSON writer puts `text` out unchanged between its quotes: printable ASCII with
// no quote and no backslash.
bool is_plain_json_text(std::string_view text);

}  // namespace tw::protocol
