#pragma once
// The strict reader of the connector's records: one JSON object per text, repeated keys refused,
// no type coercion, integer ranges checked. Error texts name the field and what was wrong.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace tw::connector {

using OrderedJson = nlohmann::ordered_json;

// Where the fields of the outer object stand in its text, so that a field's fault can say where
// it is: offsets of the last character of each key and of each value, and of the closing brace.
struct FieldPositions {
  std::string_view text;
  std::map<std::string, std::size_t, std::less<>> key;
  std::map<std::string, std::size_t, std::less<>> value;
  std::size_t end = 0;

  // " at line L, column C" (both from 1) for an offset into the text.
  std::string at(std::size_t offset) const;
};

// The keys a record reads. Only these are refused when repeated; any other key is ignored
// whatever it holds, repeats (where the last one wins) and everything inside it included.
// `elements` names the listed keys whose value is an array of records, and their keys.
struct ListedKeys {
  std::set<std::string, std::less<>> keys;
  std::map<std::string, const ListedKeys*, std::less<>> elements;
};

// One object filling the text; after it only space, tab, CR and LF. `record` names what was
// expected in the error of a non-object value. A repeated key fails the read: with `listed`
// only a listed one, without it any key at any depth. With `positions`, a duplicate field's
// error says where the second one is, and the positions of the fields are filled in.
Result<OrderedJson> read_json_object(std::string_view text, std::string_view record,
                                     FieldPositions* positions = nullptr,
                                     const ListedKeys* listed = nullptr);

// Typed access to the fields of one parsed object.
class FieldReader {
 public:
  // With `positions`, a wrong type says where the value is and a missing field where the
  // object ends.
  FieldReader(const OrderedJson& object, std::string_view record,
              const FieldPositions* positions = nullptr)
      : object_(object), record_(record), positions_(positions) {}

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
  const FieldPositions* positions_;
};

// "string", "integer `5`", "array" ... as used in the texts above.
std::string describe_json_type(const OrderedJson& value);

}  // namespace tw::connector
