/*
 * Parses connector JSON strictly and reads typed fields with messages that name the record and,
 * when asked, a line and column. read_json_object runs the library's callback parser over a
 * TrackingIterator that records how far the text has been read, and its callback turns that into
 * offsets for each top-level key and value and for the closing brace, while also capping nesting
 * and rejecting repeated keys. It refuses a byte order mark, text after a NUL and any top-level
 * value that is not an object. FieldReader then looks fields up in the parsed object and uses the
 * saved offsets in its messages.
 */
#include "app/connector/strict_json.h"

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <set>
#include <vector>

namespace tw::connector {

namespace {

// Depth counts from 0 at the outermost container, so 128 levels pass and a 129th fails.
constexpr int kMaxNesting = 128;

// The parser's text without its exception tag, and without the echo of the last token read,
// which may hold part of a credential.
std::string clean_parse_error(std::string text) {
  if (text.rfind("[json.exception.", 0) == 0) {
    if (auto end = text.find("] "); end != std::string::npos) text.erase(0, end + 2);
  }
  constexpr std::string_view kEcho = "; last read: '";
  if (auto start = text.find(kEcho); start != std::string::npos) {
    auto expected = text.rfind("'; expected ");
    if (expected != std::string::npos && expected >= start + kEcho.size()) {
      text.erase(start, expected + 1 - start);
    } else {
      text.erase(start);
    }
  }
  return text;
}

// Walks the text for the parser and remembers how far it has read, which is where the parser's
// events happen.
class TrackingIterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  // furthest is shared by the begin and end iterators and every copy the parser makes, so it ends
  // one past the furthest character consumed.
  TrackingIterator(const char* at, const char** furthest) : at_(at), furthest_(furthest) {}
  reference operator*() const { return *at_; }
  TrackingIterator& operator++() {
    ++at_;
    // A copy that lags behind cannot lower the mark; only a step past it moves it.
    if (at_ > *furthest_) *furthest_ = at_;
    return *this;
  }
  TrackingIterator operator++(int) {
    TrackingIterator before = *this;
    ++*this;
    return before;
  }
  bool operator==(const TrackingIterator& other) const { return at_ == other.at_; }
  bool operator!=(const TrackingIterator& other) const { return at_ != other.at_; }

 private:
  const char* at_;
  const char** furthest_;
};

}  // namespace

std::string FieldPositions::at(std::size_t offset) const {
  offset = std::min(offset, text.size());
  const auto before = text.substr(0, offset);
  const auto line_start = before.rfind('\n');
  const auto line = 1 + std::count(before.begin(), before.end(), '\n');
  const auto column = offset - (line_start == std::string_view::npos ? 0 : line_start + 1) + 1;
  return " at line " + std::to_string(line) + ", column " + std::to_string(column);
}

// Numbers and booleans show their value, but strings, arrays and objects never show contents, so a
// string credential stays out of messages.
std::string describe_json_type(const OrderedJson& value) {
  switch (value.type()) {
    case OrderedJson::value_t::null:
      return "null";
    case OrderedJson::value_t::boolean:
      return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case OrderedJson::value_t::number_integer:
    case OrderedJson::value_t::number_unsigned:
      return "integer `" + value.dump() + "`";
    case OrderedJson::value_t::number_float:
      return "floating-point number `" + value.dump() + "`";
    case OrderedJson::value_t::string:
      return "string";
    case OrderedJson::value_t::array:
      return "array";
    case OrderedJson::value_t::object:
      return "object";
    default:
      return "value";
  }
}

Result<OrderedJson> read_json_object(std::string_view text, std::string_view record,
                                     FieldPositions* positions, const ListedKeys* listed) {
  // A UTF-8 byte order mark is refused before parsing.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") {
    return make_error("expected a JSON value at line 1, column 1, found a byte order mark");
  }
  FieldPositions found;
  found.text = text;
  const char* furthest = text.data();
  // The offset of the last character the parser has read; a number is only known to have ended
  // once the character after it has been read.
  auto last_read = [&](bool number) {
    // Example: for {"a":12} the parser reads the } to end the number, so read is 8; text[7] is not
    // a number character, so read drops to 7 and offset 6, the 2, is returned.
    std::size_t read = static_cast<std::size_t>(furthest - text.data());
    if (number && read > 0 && read < text.size() + 1) {
      const char c = text[read - 1];
      if (!(c >= '0' && c <= '9') && c != '.' && c != 'e' && c != 'E' && c != '+' && c != '-') {
        --read;
      }
    }
    // Nothing read maps to offset 0 rather than wrapping below zero.
    return read == 0 ? 0 : read - 1;
  };
  // One per open object or array: which of its keys must not repeat, and what it has seen.
  struct Open {
    bool all = false;                      // every key (no record given)
    const ListedKeys* listed = nullptr;    // the record's keys; neither: nothing is checked
    const ListedKeys* elements = nullptr;  // an array's records
    // Keys already met in this object among those checked for repeats.
    std::set<std::string, std::less<>> seen;
    // The latest key, which decides which element keys a child array gets.
    std::string key;
  };
  std::vector<Open> open;
  std::optional<std::string> fault;
  std::string outer_key;
  // With no ListedKeys every key of every object is checked; otherwise the outermost object gets
  // the record's keys, an object inside an array gets that array's element keys, and an array
  // under a key of a listed object gets the element keys mapped to that key. Anything else, such
  // as an object directly inside an object, is unchecked.
  auto opened = [&](bool object) {
    Open next;
    next.all = listed == nullptr;
    if (!next.all) {
      if (open.empty()) {
        next.listed = object ? listed : nullptr;
      } else if (const Open& parent = open.back(); object) {
        next.listed = parent.elements;
      } else if (parent.listed != nullptr) {
        const auto it = parent.listed->elements.find(parent.key);
        if (it != parent.listed->elements.end()) next.elements = it->second;
      }
    }
    open.push_back(std::move(next));
  };
  // Returning false discards the item; once fault is set every later event is discarded, and the
  // fault is reported instead of whatever the parser returns or throws.
  auto check = [&](int depth, OrderedJson::parse_event_t event, OrderedJson& parsed) {
    using Event = OrderedJson::parse_event_t;
    if (fault) return false;
    switch (event) {
      case Event::object_start:
      case Event::array_start:
        if (depth >= kMaxNesting) {
          fault = "recursion limit exceeded: nesting deeper than 128 levels";
          return false;
        }
        opened(event == Event::object_start);
        break;
      case Event::object_end:
        if (!open.empty()) open.pop_back();
        // The depth-0 close is the whole object's end, which missing-field messages cite.
        if (depth == 0) found.end = last_read(false);
        // A depth-1 close ends a top-level member's object or array value.
        if (depth == 1) found.value[outer_key] = last_read(false);
        break;
      case Event::array_end:
        if (!open.empty()) open.pop_back();
        if (depth == 1) found.value[outer_key] = last_read(false);
        break;
      case Event::key:
        if (!open.empty()) {
          Open& object = open.back();
          object.key = parsed.get<std::string>();
          const bool checked =
              object.all || (object.listed != nullptr && object.listed->keys.contains(object.key));
          // Only the first of a repeated checked key passes; the second fails with the offset just
          // read.
          if (checked && !object.seen.insert(object.key).second) {
            fault = "duplicate field \"" + object.key + "\"" +
                    (positions ? found.at(last_read(false)) : std::string());
            return false;
          }
        }
        // Top-level keys are recorded whether checked or not, for later positions.
        if (depth == 1) {
          outer_key = parsed.get<std::string>();
          found.key[outer_key] = last_read(false);
        }
        break;
      case Event::value:
        // Numbers need last_read's step back, since their end is seen one character late.
        if (depth == 1) found.value[outer_key] = last_read(parsed.is_number());
        break;
    }
    return true;
  };
  OrderedJson value;
  try {
    value = OrderedJson::parse(TrackingIterator(text.data(), &furthest),
                               TrackingIterator(text.data() + text.size(), &furthest), check,
                               /*allow_exceptions=*/true, /*ignore_comments=*/false);
  } catch (const OrderedJson::exception& e) {
    if (fault) return make_error(*fault);
    // Otherwise the library's message, without its tag and token echo.
    return make_error(clean_parse_error(e.what()));
  }
  if (fault) return make_error(*fault);
  // The parser stops at a NUL as if the text ended there: what follows must not be ignored.
  if (const auto nul = text.find('\0'); nul != std::string_view::npos) {
    return make_error("trailing characters" + found.at(nul));
  }
  // Example: the text 1 gives "invalid type: integer `1`, expected " followed by the record name.
  if (!value.is_object()) {
    return make_error("invalid type: " + describe_json_type(value) + ", expected " +
                      std::string(record));
  }
  // Offsets are handed out only on success.
  if (positions != nullptr) *positions = std::move(found);
  return value;
}

// A missing field cites the object's closing brace when positions were kept.
Result<const OrderedJson*> FieldReader::required(std::string_view key) const {
  auto found = object_.find(key);
  if (found == object_.end()) {
    return make_error("missing field \"" + std::string(key) + "\" in " + record_ +
                      (positions_ ? positions_->at(positions_->end) : std::string()));
  }
  return &*found;
}

// A position is added only for a top-level field and only when positions were kept.
std::string FieldReader::type_error(std::string_view key, const OrderedJson& found,
                                    std::string_view expected) const {
  std::string text = "invalid type: " + describe_json_type(found) + ", expected " +
                     std::string(expected) + " for field \"" + std::string(key) + "\" in " +
                     record_;
  if (positions_ != nullptr) {
    if (const auto it = positions_->value.find(key); it != positions_->value.end()) {
      text += positions_->at(it->second);
    }
  }
  return text;
}

Result<std::string> FieldReader::required_string(std::string_view key) const {
  auto field = required(key);
  if (!field) return std::move(field).error();
  if (!(*field)->is_string()) return make_error(type_error(key, **field, "a string"));
  return (*field)->get<std::string>();
}

Result<bool> FieldReader::required_bool(std::string_view key) const {
  auto field = required(key);
  if (!field) return std::move(field).error();
  if (!(*field)->is_boolean()) return make_error(type_error(key, **field, "a boolean"));
  return (*field)->get<bool>();
}

// Unsigned values up to 65535 pass; any other integer, such as -1 or 70000, is an invalid value;
// floats and non-numbers are type errors.
Result<std::uint16_t> FieldReader::required_u16(std::string_view key) const {
  auto field = required(key);
  if (!field) return std::move(field).error();
  const OrderedJson& value = **field;
  constexpr std::string_view kExpected = "an integer from 0 to 65535";
  if (value.is_number_unsigned() && value.get<std::uint64_t>() <= 65535) {
    return static_cast<std::uint16_t>(value.get<std::uint64_t>());
  }
  // is_number_integer also holds for unsigned values, so oversized unsigned ones land here.
  if (value.is_number_integer() && !value.is_number_float()) {
    return make_error("invalid value: " + value.dump() + ", expected " + std::string(kExpected) +
                      " for field \"" + std::string(key) + "\" in " + record_);
  }
  return make_error(type_error(key, value, kExpected));
}

// A missing key and an explicit null both give an empty optional; any other non-string is a type
// error.
Result<std::optional<std::string>> FieldReader::optional_string_or_null(
    std::string_view key) const {
  auto found = object_.find(key);
  if (found == object_.end() || found->is_null()) return std::optional<std::string>();
  if (!found->is_string()) return make_error(type_error(key, *found, "a string or null"));
  return std::optional<std::string>(found->get<std::string>());
}

}  // namespace tw::connector
