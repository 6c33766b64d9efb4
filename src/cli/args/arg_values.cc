/*
 * Turns the raw text of one argument into typed values, or into the error to show for it.
 * read_arg_values cuts the text at the argument's delimiter and passes each piece to
 * read_arg_value, which checks the encoding and picks a reader by kind. The readers keep the raw
 * text beside the parsed form, and they build their rejections through shared message helpers.
 * Nothing is kept between calls.
 */
#include "cli/args/arg_values.h"

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>

#include "cli/args/did_you_mean.h"
#include "core/text/case_map.h"
#include "core/text/unicode.h"

namespace kf::cli {
namespace {

// The order carries meaning: read_choice sets `flag` when the match is at index 0, so "true" must
// stay first.
constexpr std::string_view kBoolTexts[] = {"true", "false"};

// A Bool is treated as a two-entry value list whatever its spec's `choices` hold, which lets both
// kinds share one matcher and one message.
std::span<const std::string_view> choices_of(const ArgSpec& arg) {
  if (arg.kind == ValueKind::Bool) return kBoolTexts;
  return arg.choices;
}

std::string possible_values_line(const ArgSpec& arg) {
  std::string out = "  [possible values: ";
  bool first = true;
  for (std::string_view v : choices_of(arg)) {
    if (!first) out += ", ";
    first = false;
    out += v;
  }
  out += "]";
  return out;
}

// Clears show_usage, which the encoding error in read_arg_value leaves at its default.
UsageError value_error(std::string message) {
  UsageError e;
  e.message = std::move(message);
  e.show_usage = false;
  return e;
}

// "invalid value 'x' for '--opt <OPT>': reason"
UsageError invalid_value(const ArgSpec& arg, std::string_view raw, std::string_view reason) {
  return value_error("invalid value '" + shown_word(raw) + "' for '" + arg_display(arg) +
                     "': " + std::string(reason));
}

std::expected<ArgValue, UsageError> read_choice(const ArgSpec& arg, std::string_view raw) {
  const auto choices = choices_of(arg);
  if (text::is_valid_utf8(raw)) {
    for (std::size_t i = 0; i < choices.size(); ++i) {
      if (choices[i] == raw) {
        ArgValue v;
        v.text = std::string(raw);
        // The index into the list is what identifies the choice: "false" of a Bool gives choice 1
        // and flag false.
        v.choice = i;
        v.flag = arg.kind == ValueKind::Bool && i == 0;
        return v;
      }
    }
  }
  // Tested after the matching loop, so a value list that contains an empty text can still accept
  // one.
  if (raw.empty()) return std::unexpected(missing_value_error(arg));
  UsageError e = value_error("invalid value '" + shown_word(raw) + "' for '" + arg_display(arg) +
                             "'\n" + possible_values_line(arg));
  // The raw bytes may be invalid UTF-8 at this point, hence the lossy copy for the comparison.
  if (auto similar = most_similar(utf8_lossy(raw), choices)) {
    e.tip = "a similar value exists: '" + std::string(*similar) + "'";
  }
  return std::unexpected(std::move(e));
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Decimal floating point: sign, digits with an optional fraction (at least one
// digit in all), an optional exponent; or inf, infinity, nan in any case.
bool is_float_syntax(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  if (text::ascii_iequals(s, "inf") || text::ascii_iequals(s, "infinity") ||
      text::ascii_iequals(s, "nan")) {
    return true;
  }
  std::size_t i = 0;
  // Counts digits on both sides of the point, so "5." and ".5" pass while "." and "+" fail.
  std::size_t digits = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++exp_digits;
    // An exponent mark needs digits after it: "1e" and "1e+" are rejected here.
    if (exp_digits == 0) return false;
  }
  return i == s.size();
}

std::expected<ArgValue, UsageError> read_f64(const ArgSpec& arg, std::string_view raw) {
  if (raw.empty())
    return std::unexpected(invalid_value(arg, raw, "cannot parse float from empty string"));
  // Must come before strtod, which by itself also takes leading blanks, hexadecimal and a valid
  // prefix such as the "1.5" of "1.5x".
  if (!is_float_syntax(raw))
    return std::unexpected(invalid_value(arg, raw, "invalid float literal"));
  // strtod reads the checked syntax exactly, rounding correctly and giving
  // infinity or zero beyond the range of a double.
  const std::string text(raw);
  ArgValue v;
  v.text = text;
  v.number = std::strtod(text.c_str(), nullptr);
  return v;
}

enum class IntError { Empty, InvalidDigit, TooLarge, TooSmall };

std::string_view int_error_text(IntError e) {
  switch (e) {
    case IntError::Empty:
      return "cannot parse integer from empty string";
    case IntError::InvalidDigit:
      return "invalid digit found in string";
    case IntError::TooLarge:
      return "number too large to fit in target type";
    case IntError::TooSmall:
      return "number too small to fit in target type";
  }
  return "invalid digit found in string";
}

// Unsigned decimal digits after an optional "+".
std::expected<std::uint64_t, IntError> parse_u64(std::string_view s) {
  if (s.empty()) return std::unexpected(IntError::Empty);
  if (s[0] == '+') s.remove_prefix(1);
  // A lone "+" counts as a bad digit, not as an empty value.
  if (s.empty()) return std::unexpected(IntError::InvalidDigit);
  std::uint64_t v = 0;
  // from_chars stops at the first non-digit and reports success for "12x", so the digits are
  // checked beforehand. This also makes a long text with a letter in it an invalid digit, not an
  // overflow, and leaves `ptr` with nothing to tell.
  for (char c : s) {
    if (!is_digit(c)) return std::unexpected(IntError::InvalidDigit);
  }
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec == std::errc::result_out_of_range) return std::unexpected(IntError::TooLarge);
  (void)ptr;
  return v;
}

// A signed 64-bit decimal integer with an optional sign.
std::expected<std::int64_t, IntError> parse_i64(std::string_view s) {
  if (s.empty()) return std::unexpected(IntError::Empty);
  bool negative = false;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::unexpected(IntError::InvalidDigit);
  for (char c : s) {
    if (!is_digit(c)) return std::unexpected(IntError::InvalidDigit);
  }
  // Read unsigned because the magnitude of the smallest std::int64_t, 9223372036854775808, is one
  // more than the signed type can hold.
  std::uint64_t magnitude = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude);
  (void)ptr;
  constexpr std::uint64_t kMax =
      static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (ec == std::errc::result_out_of_range || magnitude > kMax + (negative ? 1 : 0)) {
    return std::unexpected(negative ? IntError::TooSmall : IntError::TooLarge);
  }
  // That smallest value is returned directly, since negating it as a signed number would overflow.
  if (negative)
    return magnitude == kMax + 1 ? std::numeric_limits<std::int64_t>::min()
                                 : -static_cast<std::int64_t>(magnitude);
  return static_cast<std::int64_t>(magnitude);
}

// Parses as signed so that a negative number gets the range message: for a U8, both "-1" and "300"
// end in "is not in 0..=255", and "-0" reads as 0. Numbers beyond 64 bits get the message of
// parse_i64 instead.
std::expected<ArgValue, UsageError> read_ranged(const ArgSpec& arg, std::string_view raw,
                                                std::uint64_t max) {
  auto n = parse_i64(raw);
  if (!n) return std::unexpected(invalid_value(arg, raw, int_error_text(n.error())));
  if (*n < 0 || static_cast<std::uint64_t>(*n) > max) {
    return std::unexpected(
        invalid_value(arg, raw, std::to_string(*n) + " is not in 0..=" + std::to_string(max)));
  }
  ArgValue v;
  v.text = std::string(raw);
  v.integer = static_cast<std::uint64_t>(*n);
  return v;
}

}  // namespace

UsageError missing_value_error(const ArgSpec& arg) {
  std::string message = "a value is required for '" + arg_display(arg) + "' but none was supplied";
  if (arg.kind == ValueKind::Choice || arg.kind == ValueKind::Bool) {
    message += "\n" + possible_values_line(arg);
  }
  return value_error(std::move(message));
}

std::expected<ArgValue, UsageError> read_arg_value(const ArgSpec& arg, std::string_view raw) {
  // Goes ahead of the UTF-8 check because read_choice handles invalid bytes itself, with a message
  // that names the argument.
  if (arg.kind == ValueKind::Choice || arg.kind == ValueKind::Bool) return read_choice(arg, raw);
  if (arg.kind != ValueKind::Path && arg.kind != ValueKind::Raw && !text::is_valid_utf8(raw)) {
    UsageError e;
    e.message = "invalid UTF-8 was detected";
    return std::unexpected(std::move(e));
  }
  switch (arg.kind) {
    case ValueKind::F64:
      return read_f64(arg, raw);
    case ValueKind::U8:
      return read_ranged(arg, raw, 0xff);
    case ValueKind::U16:
      return read_ranged(arg, raw, 0xffff);
    case ValueKind::U32:
      return read_ranged(arg, raw, 0xffffffff);
    // The upper half of this range does not fit read_ranged's signed parse. A "-1" is therefore an
    // invalid digit here, not a range error.
    case ValueKind::U64: {
      auto n = parse_u64(raw);
      if (!n) return std::unexpected(invalid_value(arg, raw, int_error_text(n.error())));
      ArgValue v;
      v.text = std::string(raw);
      v.integer = *n;
      return v;
    }
    default: {
      ArgValue v;
      v.text = std::string(raw);
      return v;
    }
  }
}

std::expected<std::vector<ArgValue>, UsageError> read_arg_values(const ArgSpec& arg,
                                                                 std::string_view raw) {
  std::vector<ArgValue> values;
  std::size_t start = 0;
  // Runs at least once, so an empty `raw` is still read as one value. With ',' as delimiter, "3,8"
  // gives two values and "3," gives "3" and an empty piece, which the kind's reader accepts or
  // rejects. The first bad piece discards the values already read.
  for (;;) {
    const std::size_t at = arg.delimiter != 0 ? raw.find(arg.delimiter, start) : raw.npos;
    auto value = read_arg_value(arg, raw.substr(start, at == raw.npos ? raw.npos : at - start));
    if (!value) return std::unexpected(std::move(value.error()));
    values.push_back(std::move(*value));
    if (at == raw.npos) return values;
    start = at + 1;
  }
}

}  // namespace kf::cli
