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

std::string encode_json(const Json& value) {
  return value.dump(-1, ' ', /*ensure_ascii=*/false, Json::error_handler_t::replace);
}

}  // namespace tw::protocol
