/*
 * Parses a control command's argument list into an optional subcommand, keyed options and
 * positionals, typing each option value as integer, float, boolean or text. The option readers
 * then pull values from that map and fail with kInvalidArgument errors whose messages name the
 * option in its dashed form.
 */
#include "app/control/command_arguments.h"

#include <charconv>
#include <cstdint>
#include <limits>
#include <system_error>

namespace tw::control {

namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

bool starts_with_double_dash(const std::string& text) {
  return text.size() >= 2 && text[0] == '-' && text[1] == '-';
}

std::string_view without_plus(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  return text;
}

// Takes one optional sign and at least one ASCII digit. "++1" and "+" fail the scan;
// "9223372036854775808" passes it but overflows in from_chars, so the caller tries it as a float.
std::optional<std::int64_t> parse_integer(std::string_view text) {
  std::size_t i = (!text.empty() && (text[0] == '+' || text[0] == '-')) ? 1 : 0;
  if (i == text.size()) return std::nullopt;
  for (std::size_t j = i; j < text.size(); ++j) {
    if (!is_digit(text[j])) return std::nullopt;
  }
  // from_chars takes a minus but no plus.
  const std::string_view digits = without_plus(text);
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// Decimal form only: words (inf, nan) and hex floats stay texts, unlike strtod.
std::optional<double> parse_float(std::string_view text) {
  // The grammar is checked by hand before from_chars, so only plain decimal forms can become
  // numbers.
  std::size_t i = 0;
  const auto digits_from = [&](std::size_t from) {
    std::size_t j = from;
    while (j < text.size() && is_digit(text[j])) ++j;
    return j;
  };
  const bool negative = i < text.size() && text[i] == '-';
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  const std::size_t int_begin = i;
  i = digits_from(i);
  const std::size_t int_end = i;
  std::size_t frac_begin = i;
  std::size_t frac_end = i;
  if (i < text.size() && text[i] == '.') {
    frac_begin = i + 1;
    frac_end = i = digits_from(frac_begin);
  }
  // A digit is needed before or after the dot, so "." and "e5" stay texts.
  if (int_end == int_begin && frac_end == frac_begin) return std::nullopt;
  long long exponent = 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool exp_negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) exp_negative = text[i++] == '-';
    const std::size_t exp_begin = i;
    i = digits_from(i);
    if (i == exp_begin) return std::nullopt;
    for (std::size_t j = exp_begin; j < i; ++j) {
      // Digit accumulation stops once the exponent reaches a million, so long exponent strings
      // cannot overflow; the value only feeds the range check below.
      if (exponent < 1'000'000) exponent = exponent * 10 + (text[j] - '0');
    }
    if (exp_negative) exponent = -exponent;
  }
  if (i != text.size()) return std::nullopt;

  const std::string_view body = without_plus(text);
  double value = 0;
  const auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
  if (ec == std::errc() && end == body.data() + body.size()) return value;
  if (ec != std::errc::result_out_of_range) return std::nullopt;

  // Out of range: an overflow is not finite; an underflow rounds to zero.
  long long magnitude = exponent;
  bool nonzero = false;
  for (std::size_t j = int_begin; j < int_end && !nonzero; ++j) {
    if (text[j] != '0') {
      nonzero = true;
      magnitude += static_cast<long long>(int_end - j) - 1;
    }
  }
  for (std::size_t j = frac_begin; j < frac_end && !nonzero; ++j) {
    if (text[j] != '0') {
      nonzero = true;
      magnitude -= static_cast<long long>(j - frac_begin) + 1;
    }
  }
  if (nonzero && magnitude > 0) return std::nullopt;
  return negative ? -0.0 : 0.0;
}

// Only `a` is folded to lower case, so `b` must already be lowercase, as "true" and "false" are.
bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != b[i]) return false;
  }
  return true;
}

// Drops the leading "--" and turns dashes into underscores: "--window-id" becomes "window_id", and
// a bare "--" becomes the empty key.
std::string option_key(const std::string& element) {
  std::string key = element.substr(2);
  for (char& c : key) {
    if (c == '-') c = '_';
  }
  return key;
}

}  // namespace

Error invalid_argument(std::string message) {
  return make_error(std::move(message), ErrorKind::kInvalidArgument);
}

Error control_error(std::string message) {
  return make_error(std::move(message));
}

// Integers are tried first, so "7" stays 7 rather than 7.0; digits beyond int64 fall through to a
// float.
Json type_option_value(const std::string& text) {
  if (const auto integer = parse_integer(text)) return *integer;
  if (const auto number = parse_float(text)) return *number;
  if (ascii_iequals(text, "true")) return true;
  if (ascii_iequals(text, "false")) return false;
  return text;
}

ParsedArguments parse_arguments(const std::vector<std::string>& arguments) {
  ParsedArguments parsed;
  std::size_t i = 0;
  // An empty first element counts as a subcommand; one beginning with '-' does not.
  if (!arguments.empty() && (arguments[0].empty() || arguments[0][0] != '-')) {
    parsed.subcommand = arguments[0];
    i = 1;
  }
  while (i < arguments.size()) {
    const std::string& element = arguments[i];
    // Single-dash elements such as "-x", "-" and "-5" are positionals here.
    if (!starts_with_double_dash(element)) {
      parsed.positionals.push_back(element);
      ++i;
      continue;
    }
    std::string key = option_key(element);
    // These two keys never take a value, so the element after them stays positional.
    const bool flag = key == "no_screenshot" || key == "tree";
    // An element beginning "--" is not taken as a value, but "-v" is.
    if (!flag && i + 1 < arguments.size() && !starts_with_double_dash(arguments[i + 1])) {
      parsed.options.insert_or_assign(std::move(key), type_option_value(arguments[i + 1]));
      i += 2;
    } else {
      parsed.options.insert_or_assign(std::move(key), Json(true));
      i += 1;
    }
  }
  return parsed;
}

// Names are tried in order. Text, float, boolean and unsigned values above int64 max are skipped.
// With an empty list the message names no option.
Result<std::int64_t> integer_option(const std::map<std::string, Json>& options,
                                    std::initializer_list<std::string_view> names) {
  for (const std::string_view name : names) {
    const auto found = options.find(std::string(name));
    if (found == options.end()) continue;
    const Json& value = found->second;
    if (value.is_number_unsigned()) {
      const auto u = value.get<std::uint64_t>();
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return static_cast<std::int64_t>(u);
      }
      continue;
    }
    if (value.is_number_integer()) return value.get<std::int64_t>();
  }
  std::string shown = names.size() > 0 ? std::string(*names.begin()) : std::string();
  for (char& c : shown) {
    if (c == '_') c = '-';
  }
  return invalid_argument("Missing required --" + shown + " option");
}

// "text" is used only when it holds a string, even an empty one. Otherwise the positionals are
// joined by single spaces, empty ones included.
Result<std::string> required_text_option(const std::map<std::string, Json>& options,
                                         const std::vector<std::string>& positionals,
                                         std::string_view missing_message) {
  if (const auto found = options.find("text");
      found != options.end() && found->second.is_string()) {
    return found->second.get<std::string>();
  }
  if (!positionals.empty()) {
    std::string joined = positionals.front();
    for (std::size_t i = 1; i < positionals.size(); ++i) {
      joined += ' ';
      joined += positionals[i];
    }
    return joined;
  }
  return invalid_argument(std::string(missing_message));
}

}  // namespace tw::control
