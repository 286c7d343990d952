#pragma once
// The strict reader of the connector's records: one JSON object per text, duplicate keys refused,
// no type coercion, integer ranges checked. Error texts name the field and what was wrong.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace tw::connector {

using OrderedJson = nlohmann::ordered_json;

// One object filling the text; after it only space, tab, CR and LF. `record` names what was
// expected in the error of a non-object value.
Result<OrderedJson> read_json_object(std::string_view text, std::string_view record);

// Typed access to the fields of one parsed object.
class FieldReader {
 public:
  FieldReader(const OrderedJson& object, std::string_view record)
      : object_(object), record_(record) {}

  Result<std::string> required_string(std::string_view key) const;
  Result<bool> required_bool(std::string_view key) const;
  Result<std::uint16_t> required_u16(std::string_view key) const;
  // Absent and null both read as nothing.
  Result<std::optional<std::string>> optional_string_or_null(std::string_view key) const;
  // The field or the missing-field error.
  Result<const OrderedJson*> required(std::string_view key) const;

  std::string type_error(std::string_view key, const OrderedJson& found,
                         std::string_view expected) const;

 private:
  const OrderedJson& object_;
  std::string record_;
};

// "string", "integer `5`", "array" ... as used in the texts above.
std::string describe_json_type(const OrderedJson& value);

}  // namespace tw::connector
