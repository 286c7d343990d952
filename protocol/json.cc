#include "protocol/json.h"

namespace tw::protocol {

Result<Json> decode_json(std::string_view body) {
  bool too_deep = false;
  // The callback sees the depth of the container being opened; refusing to keep it stops
  // nothing by itself, so the flag turns it into an error after the parse.
  auto guard = [&too_deep](int depth, Json::parse_event_t event, Json&) {
    if ((event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) &&
        depth >= kMaxJsonNesting) {
      too_deep = true;
      return false;
    }
    return !too_deep;
  };
  try {
    Json value = Json::parse(body.begin(), body.end(), guard, /*allow_exceptions=*/true,
                             /*ignore_comments=*/false);
    if (too_deep) {
      return make_error("recursion limit exceeded: nesting deeper than 128 levels");
    }
    // The reader takes a NUL between tokens for the end of input; a NUL inside a string is
    // refused by it, so one left in a body that parsed came after the value.
    if (body.find('\0') != std::string_view::npos) return make_error("trailing characters");
    return value;
  } catch (const Json::parse_error& e) {
    if (too_deep) {
      return make_error("recursion limit exceeded: nesting deeper than 128 levels");
    }
    std::string text = e.what();
    if (text.find("expected end of input") != std::string::npos) {
      return make_error("trailing characters");
    }
    return make_error(std::move(text));
  } catch (const Json::exception& e) {
    // A number past the range of a double, among others.
    return make_error(e.what());
  }
}

bool is_plain_json_text(std::string_view text) {
  // Branch-free over blocks so that the compiler vectorises it; long base64 images pass here.
  constexpr std::size_t kBlock = 64;
  std::size_t i = 0;
  for (; i + kBlock <= text.size(); i += kBlock) {
    bool odd = false;
    for (std::size_t k = 0; k < kBlock; ++k) {
      const auto c = static_cast<unsigned char>(text[i + k]);
      odd |= (c < 0x20) | (c > 0x7E) | (c == '"') | (c == '\\');
    }
    if (odd) return false;
  }
  for (; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c > 0x7E || c == '"' || c == '\\') return false;
  }
  return true;
}

namespace {

void append_scalar(const Json& value, std::string& out) {
  out += value.dump(-1, ' ', /*ensure_ascii=*/false, Json::error_handler_t::replace);
}

void append_text(const std::string& text, std::string& out) {
  if (!is_plain_json_text(text)) return append_scalar(Json(text), out);
  out += '"';
  out += text;
  out += '"';
}

}  // namespace

// The writer's own escaping walks every character; strings that need none (an image's base64,
// most names) are copied as they are, and the text is byte for byte the writer's.
void append_json(const Json& value, std::string& out) {
  switch (value.type()) {
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) out += ',';
        first = false;
        append_text(it.key(), out);
        out += ':';
        append_json(it.value(), out);
      }
      out += '}';
      return;
    }
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const Json& element : value) {
        if (!first) out += ',';
        first = false;
        append_json(element, out);
      }
      out += ']';
      return;
    }
    case Json::value_t::string:
      return append_text(value.get_ref<const std::string&>(), out);
    default:
      return append_scalar(value, out);
  }
}

std::string encode_json(const Json& value) {
  std::string out;
  append_json(value, out);
  return out;
}

}  // namespace tw::protocol
