#include "core/json/json_reader.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "core/json/byte_scan.h"
#include "core/json/json_writer.h"
#include "core/text/format.h"
#include "platform/hex.h"

namespace kf::json {
namespace {

bool is_digit(int c) { return c >= '0' && c <= '9'; }

// The escapes of one character after the backslash (all but \u).
bool is_short_escape(char e) {
  return e == '"' || e == '\\' || e == '/' || e == 'b' || e == 'f' || e == 'n' || e == 'r' ||
         e == 't';
}

void push_utf8(char32_t cp, std::string& out) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// The length (2 to 4) of the well-formed UTF-8 sequence that starts with the
// byte of 0x80 or above at p, or 0 when it is not one: the same rules as
// text::next_scalar (shortest form, no surrogates, at most U+10FFFF), checked
// in place while scanning so a string is read only once.
std::size_t utf8_sequence_length(const char* p, const char* end) {
  const auto b0 = static_cast<unsigned char>(p[0]);
  std::size_t len = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0) lo = 0xA0;  // overlong below U+0800
    if (b0 == 0xED) hi = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;  // overlong below U+10000
    if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return 0;
  }
  if (static_cast<std::size_t>(end - p) < len) return 0;
  const auto b1 = static_cast<unsigned char>(p[1]);
  if (b1 < lo || b1 > hi) return 0;
  for (std::size_t i = 2; i < len; ++i) {
    if ((static_cast<unsigned char>(p[i]) & 0xC0) != 0x80) return 0;
  }
  return len;
}

// Steps over what stands before the next element of a list or member of an
// object that `close` ends: nothing before the first, a comma before each
// later one. Gives the byte that starts the element, or none at `close`.
// Inlined: it runs before every element and key.
[[gnu::always_inline]] inline Result<std::optional<unsigned char>> next_separated(
    Reader& r, bool& first, char close, std::string_view eof_message,
    std::string_view expected_message) {
  auto c = r.skip_ws();
  if (!c) return fail(r.peek_error(eof_message));
  if (*c == close) return std::optional<unsigned char>();
  if (*c == ',' && !first) {
    r.eat();
    c = r.skip_ws();
  } else if (first) {
    first = false;
  } else {
    return fail(r.peek_error(expected_message));
  }
  if (!c) return fail(r.peek_error("EOF while parsing a value"));
  return c;
}

// The bytes from `start` to the closing quote of the string whose text runs
// on at `p`, an escape byte (or to `end` when it is not closed): decoded, the
// string takes no more, since every escape is longer than what it stands for.
std::size_t bytes_to_closing_quote(const char* start, const char* p, const char* end,
                                   const char* lo) {
  while (p != end && *p != '"') {
    p += *p == '\\' && end - p >= 2 ? 2 : 1;
    p = scan::find_escape(p, end, lo);
  }
  return static_cast<std::size_t>(p - start);
}

}  // namespace

std::string describe_number(const Number& n) {
  std::string out;
  switch (n.kind) {
    case Number::Kind::Unsigned:
      out = "integer `" + std::to_string(n.u) + "`";
      break;
    case Number::Kind::Signed:
      out = "integer `" + std::to_string(n.i) + "`";
      break;
    case Number::Kind::Float:
      out = "floating point `";
      append_f64(out, n.f);
      out += "`";
      break;
  }
  return out;
}

std::string echoed_input(std::string_view s) {
  std::size_t scalars = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // A scalar starts at every byte that does not continue a UTF-8 sequence.
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80 && scalars++ == kEchoedScalars) {
      return std::string(s.substr(0, i)) + "\u2026";
    }
  }
  return std::string(s);
}

std::string describe_string(std::string_view s) {
  return "string " + text::debug_quoted(echoed_input(s));
}

std::string blank_json_comments(std::string_view text,
                                std::vector<std::pair<std::size_t, std::size_t>>* comments) {
  std::string out(text);
  const std::size_t n = out.size();
  // Line breaks stay so that lines are counted as in `text`.
  auto blank = [&out, comments](std::size_t from, std::size_t to) {
    if (comments != nullptr) comments->emplace_back(from, to);
    for (std::size_t i = from; i < to; ++i) {
      if (out[i] != '\n' && out[i] != '\r') out[i] = ' ';
    }
  };
  std::size_t i = 0;
  while (i < n) {
    const char c = out[i];
    if (c == '"') {
      // A string: an escaped byte never ends it.
      for (++i; i < n && out[i] != '"'; ++i) {
        if (out[i] == '\\') ++i;
      }
      ++i;
    } else if (c == '/' && i + 1 < n && out[i + 1] == '/') {
      std::size_t end = out.find('\n', i);
      if (end == std::string::npos) end = n;
      blank(i, end);
      i = end;
    } else if (c == '/' && i + 1 < n && out[i + 1] == '*') {
      std::size_t end = out.find("*/", i + 2);
      end = end == std::string::npos ? n : end + 2;
      blank(i, end);
      i = end;
    } else {
      ++i;
    }
  }
  return out;
}

// --- errors --------------------------------------------------------------------

static Error error_at(std::string_view text, std::size_t index, std::string_view message) {
  std::size_t start_of_line = 0;
  std::size_t line = 1;
  for (std::size_t i = 0; i < index; ++i) {
    if (text[i] == '\n') {
      ++line;
      start_of_line = i + 1;
    }
  }
  std::string msg(message);
  msg += " at line ";
  msg += std::to_string(line);
  msg += " column ";
  msg += std::to_string(index - start_of_line);
  return Error(std::move(msg));
}

Error Reader::error(std::string_view message) const { return error_at(text_, pos_, message); }

Error Reader::peek_error(std::string_view message) const {
  return error_at(text_, std::min(text_.size(), pos_ + 1), message);
}

Status Reader::enter() {
  if (--remaining_depth_ == 0) {
    Error e = peek_error("recursion limit exceeded");
    e.set_kind(ErrorKind::LimitExceeded);
    return fail(std::move(e));
  }
  return {};
}

// --- literals and numbers ----------------------------------------------------------

Status Reader::parse_ident(std::string_view rest) {
  for (char expected : rest) {
    if (pos_ >= text_.size()) return fail(error("EOF while parsing a value"));
    char next = text_[pos_++];
    if (next != expected) return fail(error("expected ident"));
  }
  return {};
}

Result<Number> Reader::read_number() {
  if (peek_or_eof() == '-') {
    eat();
    return parse_integer(false);
  }
  return parse_integer(true);
}

// Reads the digits after an optional minus sign (already consumed). Integers
// without fraction and exponent that fit keep an integer kind; every other
// number is converted to the nearest double (parse_fraction).
Result<Number> Reader::parse_integer(bool positive) {
  const std::size_t start = positive ? pos_ : pos_ - 1;
  if (pos_ >= text_.size()) return fail(error("EOF while parsing a value"));
  const char* const data = text_.data();
  const char* const end = data + text_.size();
  // The digit loops run on a local pointer; pos_ follows before any error
  // and at the end.
  const char* p = data + pos_;
  unsigned char first = static_cast<unsigned char>(*p++);
  pos_ = static_cast<std::size_t>(p - data);
  std::uint64_t significand = 0;
  int digits = 0;  // digits gathered in significand (all of them while exact)
  bool overflow = false;
  if (first == '0') {
    if (is_digit(peek_or_eof())) return fail(peek_error("invalid number"));
    digits = 1;
  } else if (first >= '1' && first <= '9') {
    significand = first - '0';
    digits = 1;
    // Nineteen digits always fit in 64 bits; only longer numbers need the
    // overflow test (and its division).
    for (; p != end && is_digit(*p) && digits < 19; ++p, ++digits) {
      significand = significand * 10 + static_cast<unsigned>(*p - '0');
    }
    for (; p != end && is_digit(*p); ++p, ++digits) {
      const std::uint64_t digit = static_cast<unsigned>(*p - '0');
      if (!overflow && significand > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
        overflow = true;
      }
      if (!overflow) significand = significand * 10 + digit;
    }
    pos_ = static_cast<std::size_t>(p - data);
  } else {
    return fail(error("invalid number"));
  }

  int c = peek_or_eof();
  if (c != '.' && c != 'e' && c != 'E') {
    Number n;
    if (overflow) return finish_float(start, positive);
    if (positive) {
      n.kind = Number::Kind::Unsigned;
      n.u = significand;
    } else if (significand == 0 || significand > (std::uint64_t{1} << 63)) {
      n.kind = Number::Kind::Float;
      n.f = -static_cast<double>(significand);
    } else {
      n.kind = Number::Kind::Signed;
      n.i = static_cast<std::int64_t>(0 - significand);
    }
    return n;
  }
  return parse_fraction(start, positive, significand, digits, overflow, c);
}

Result<Number> Reader::parse_fraction(std::size_t start, bool positive, std::uint64_t significand,
                                      int digits, bool overflow, int c) {
  const char* const data = text_.data();
  const char* const end = data + text_.size();
  const char* p = data + pos_;
  // While every digit fits in `significand`, the value is
  // significand * 10^exponent10, for the exact conversion below.
  bool exact = !overflow && digits <= 19;
  int exponent10 = 0;
  if (c == '.') {
    p = data + pos_ + 1;
    const char* const digits_start = p;
    if (exact) {
      for (; p != end && is_digit(*p) && digits < 19; ++p, ++digits, --exponent10) {
        significand = significand * 10 + static_cast<unsigned>(*p - '0');
      }
    }
    const char* const rest = p;
    while (p != end && is_digit(*p)) ++p;
    if (p != rest) exact = false;
    pos_ = static_cast<std::size_t>(p - data);
    if (p == digits_start) {
      if (at_end()) return fail(peek_error("EOF while parsing a value"));
      return fail(peek_error("invalid number"));
    }
    c = peek_or_eof();
  }
  if (c == 'e' || c == 'E') {
    eat();
    int sign = peek_or_eof();
    if (sign == '+' || sign == '-') eat();
    if (at_end()) return fail(error("EOF while parsing a value"));
    unsigned char d = static_cast<unsigned char>(text_[pos_++]);
    if (!is_digit(d)) return fail(error("invalid number"));
    int e = d - '0';
    for (p = data + pos_; p != end && is_digit(*p); ++p) {
      if (e < 10000) e = e * 10 + (*p - '0');
    }
    pos_ = static_cast<std::size_t>(p - data);
    exponent10 += sign == '-' ? -e : e;
  }
  // Exact fast path: a significand of at most 2^53 and a power of ten of at
  // most 10^22 are both exact doubles, so one multiplication or division
  // rounds correctly, giving the same double as the full conversion.
  static constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                      1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                      1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  if (exact && significand <= (std::uint64_t{1} << 53) && exponent10 >= -22 && exponent10 <= 22) {
    double v = static_cast<double>(significand);
    v = exponent10 < 0 ? v / kPow10[-exponent10] : v * kPow10[exponent10];
    Number n;
    n.kind = Number::Kind::Float;
    n.f = positive ? v : -v;
    return n;
  }
  return finish_float(start, positive);
}

Result<Number> Reader::finish_float(std::size_t start, bool positive) {
  const char* first = text_.data() + start;
  const char* last = text_.data() + pos_;
  Number n;
  n.kind = Number::Kind::Float;
  auto [ptr, ec] = std::from_chars(first, last, n.f);
  if (ec == std::errc::result_out_of_range) {
    // Tell overflow (an error) from underflow (a zero) with strtod, whose
    // result is HUGE_VAL or a tiny value in those two cases.
    std::string copy(first, last);
    double v = std::strtod(copy.c_str(), nullptr);
    if (std::isinf(v)) return fail(error("number out of range"));
    n.f = v;
  } else if (ec != std::errc() || ptr != last) {
    return fail(error("invalid number"));
  } else if (std::isinf(n.f)) {
    return fail(error("number out of range"));
  }
  (void)positive;
  return n;
}

// --- scalar reads ---------------------------------------------------------------

Error Reader::invalid_type_here(std::string_view expected) {
  int c = peek_or_eof();
  std::string found;
  switch (c) {
    case 'n':
      eat();
      if (auto s = parse_ident("ull"); !s) return s.error();
      found = "null";
      break;
    case 't':
      eat();
      if (auto s = parse_ident("rue"); !s) return s.error();
      found = "boolean `true`";
      break;
    case 'f':
      eat();
      if (auto s = parse_ident("alse"); !s) return s.error();
      found = "boolean `false`";
      break;
    case '"': {
      eat();
      std::string scratch;
      auto s = read_string_body(scratch);
      if (!s) return s.error();
      found = describe_string(*s);
      break;
    }
    case '[':
      found = "sequence";
      break;
    case '{':
      found = "map";
      break;
    default:
      if (c == '-' || is_digit(c)) {
        auto n = read_number();
        if (!n) return n.error();
        found = describe_number(*n);
      } else {
        return peek_error("expected value");
      }
  }
  std::string msg = "invalid type: ";
  msg += found;
  msg += ", expected ";
  msg += expected;
  return error(msg);
}

Result<std::uint64_t> Reader::read_u64() {
  auto c = skip_ws();
  if (!c) return fail(peek_error("EOF while parsing a value"));
  if (*c != '-' && !is_digit(*c)) return fail(invalid_type_here("u64"));
  auto n = read_number();
  if (!n) return fail(n.error());
  switch (n->kind) {
    case Number::Kind::Unsigned:
      return n->u;
    case Number::Kind::Signed:
      return fail(error("invalid value: " + describe_number(*n) + ", expected u64"));
    case Number::Kind::Float:
      break;
  }
  return fail(error("invalid type: " + describe_number(*n) + ", expected u64"));
}

Result<std::uint32_t> Reader::read_u32() {
  auto c = skip_ws();
  if (!c) return fail(peek_error("EOF while parsing a value"));
  if (*c != '-' && !is_digit(*c)) return fail(invalid_type_here("u32"));
  auto n = read_number();
  if (!n) return fail(n.error());
  switch (n->kind) {
    case Number::Kind::Unsigned:
      if (n->u <= std::numeric_limits<std::uint32_t>::max())
        return static_cast<std::uint32_t>(n->u);
      [[fallthrough]];
    case Number::Kind::Signed:
      return fail(error("invalid value: " + describe_number(*n) + ", expected u32"));
    case Number::Kind::Float:
      break;
  }
  return fail(error("invalid type: " + describe_number(*n) + ", expected u32"));
}

Result<double> Reader::read_f64() {
  auto c = skip_ws();
  if (!c) return fail(peek_error("EOF while parsing a value"));
  if (*c != '-' && !is_digit(*c)) return fail(invalid_type_here("f64"));
  auto n = read_number();
  if (!n) return fail(n.error());
  switch (n->kind) {
    case Number::Kind::Unsigned:
      return static_cast<double>(n->u);
    case Number::Kind::Signed:
      return static_cast<double>(n->i);
    case Number::Kind::Float:
      return n->f;
  }
  return n->f;
}

Result<bool> Reader::read_bool() {
  auto c = skip_ws();
  if (!c) return fail(peek_error("EOF while parsing a value"));
  if (*c == 't') {
    eat();
    if (auto s = parse_ident("rue"); !s) return fail(s.error());
    return true;
  }
  if (*c == 'f') {
    eat();
    if (auto s = parse_ident("alse"); !s) return fail(s.error());
    return false;
  }
  return fail(invalid_type_here("a boolean"));
}

Result<std::string> Reader::read_string(std::string_view expected) {
  std::string out;
  if (auto s = read_string_into(out, expected); !s) return fail(s.error());
  return out;
}

Status Reader::read_string_into(std::string& out, std::string_view expected) {
  auto c = skip_ws();
  if (!c) return fail(peek_error("EOF while parsing a value"));
  if (*c != '"') return fail(invalid_type_here(expected));
  eat();
  // `out` serves as the scratch buffer: a string with escapes is decoded
  // straight into it, any other is a view of the text, copied once.
  auto s = read_string_body(out);
  if (!s) return fail(s.error());
  if (s->data() != out.data()) out.assign(*s);
  return {};
}

Status Reader::read_unit() {
  auto c = skip_ws();
  if (!c) return fail(peek_error("EOF while parsing a value"));
  if (*c == 'n') {
    eat();
    return parse_ident("ull");
  }
  return fail(invalid_type_here("unit"));
}

Result<bool> Reader::read_null_if_present() {
  auto c = skip_ws();
  if (c && *c == 'n') {
    eat();
    if (auto s = parse_ident("ull"); !s) return fail(s.error());
    return true;
  }
  return false;
}

// --- strings ----------------------------------------------------------------------

Result<std::uint16_t> Reader::decode_hex_escape() {
  if (text_.size() - pos_ < 4) {
    pos_ = text_.size();
    return fail(error("EOF while parsing a string"));
  }
  int value = 0;
  bool ok = true;
  for (int i = 0; i < 4; ++i) {
    int h = platform::hex_digit_value(static_cast<unsigned char>(text_[pos_ + i]));
    if (h < 0) ok = false;
    value = value * 16 + (h < 0 ? 0 : h);
  }
  pos_ += 4;
  if (!ok) return fail(error("invalid escape"));
  return static_cast<std::uint16_t>(value);
}

Status Reader::parse_escape(std::string& scratch) {
  if (at_end()) return fail(error("EOF while parsing a string"));
  // The one-character escapes and the characters they stand for.
  static constexpr std::string_view kEscapes = "\"\\/bfnrt";
  static constexpr std::string_view kEscaped = "\"\\/\b\f\n\r\t";
  const char ch = text_[pos_++];
  if (const std::size_t i = kEscapes.find(ch); i != std::string_view::npos) {
    scratch.push_back(kEscaped[i]);
    return {};
  }
  if (ch != 'u') return fail(error("invalid escape"));
  auto n = decode_hex_escape();
  if (!n) return fail(n.error());
  if (*n >= 0xDC00 && *n <= 0xDFFF) return fail(error("lone leading surrogate in hex escape"));
  if (*n < 0xD800 || *n > 0xDBFF) {
    push_utf8(*n, scratch);
    return {};
  }
  // A leading surrogate must be followed by an escaped trailing surrogate.
  for (char want : {'\\', 'u'}) {
    if (at_end()) return fail(error("EOF while parsing a string"));
    char got = text_[pos_++];
    if (got != want) return fail(error("unexpected end of hex escape"));
  }
  auto n2 = decode_hex_escape();
  if (!n2) return fail(n2.error());
  if (*n2 < 0xDC00 || *n2 > 0xDFFF) return fail(error("lone leading surrogate in hex escape"));
  char32_t cp = ((static_cast<char32_t>(*n - 0xD800) << 10) | (*n2 - 0xDC00)) + 0x10000;
  push_utf8(cp, scratch);
  return {};
}

// Escapes produce only whole, valid UTF-8 sequences, so checking the raw runs
// between them is the same as checking the decoded text. A bad sequence is
// reported at the closing quote, after any fault found later in the string.
Result<std::string_view> Reader::read_string_body_from(std::string& scratch, const char* stop) {
  bool copied = false;
  bool bad_utf8 = false;
  const char* const data = text_.data();
  const char* const end = data + text_.size();
  const char* start = data + pos_;  // first byte not yet copied to scratch
  const char* p = stop;
  for (;;) {
    // Sequences often come in a row (words of a non-Latin script): check them
    // all before going back to the word scan.
    while (p != end && static_cast<unsigned char>(*p) >= 0x80) {
      const std::size_t len = utf8_sequence_length(p, end);
      if (len == 0) {
        bad_utf8 = true;
        ++p;
      } else {
        p += len;
      }
    }
    if (p == end) {
      pos_ = text_.size();
      return fail(error("EOF while parsing a string"));
    }
    const auto c = static_cast<unsigned char>(*p);
    if (c >= 0x20 && c != '"' && c != '\\') {  // plain text after the sequences
      p = scan::find_escape_or_high(p, end, data);
      continue;
    }
    pos_ = static_cast<std::size_t>(p - data);
    if (c == '"') {
      std::string_view result;
      if (!copied) {
        result = std::string_view(start, static_cast<std::size_t>(p - start));
      } else {
        scratch.append(start, static_cast<std::size_t>(p - start));
        result = scratch;
      }
      ++pos_;
      if (bad_utf8) return fail(error("invalid unicode code point"));
      return result;
    }
    if (c == '\\') {
      // Sized once for the whole string: grown by doubling, a long string
      // would be copied at each step and keep up to half its block spare.
      if (!copied) scratch.reserve(bytes_to_closing_quote(start, p, end, data));
      scratch.append(start, static_cast<std::size_t>(p - start));
      copied = true;
      ++pos_;
      if (auto s = parse_escape(scratch); !s) return fail(s.error());
      start = data + pos_;
      p = scan::find_escape_or_high(start, end, data);
      continue;
    }
    ++pos_;
    return fail(error("control character (\\u0000-\\u001F) found while parsing a string"));
  }
}

Status Reader::skip_string() {
  const char* const data = text_.data();
  const char* const end = data + text_.size();
  for (;;) {
    pos_ = static_cast<std::size_t>(scan::find_escape(data + pos_, end, data) - data);
    if (pos_ == text_.size()) return fail(error("EOF while parsing a string"));
    char c = text_[pos_];
    if (c == '"') {
      ++pos_;
      return {};
    }
    if (c == '\\') {
      ++pos_;
      if (at_end()) return fail(error("EOF while parsing a string"));
      const char e = text_[pos_++];
      if (e == 'u') {
        if (auto h = decode_hex_escape(); !h) return fail(h.error());
      } else if (!is_short_escape(e)) {
        return fail(error("invalid escape"));
      }
      continue;
    }
    return fail(error("control character (\\u0000-\\u001F) found while parsing a string"));
  }
}

// --- containers ------------------------------------------------------------------

Result<bool> Reader::next_element(bool& first) {
  auto c = next_separated(*this, first, ']', "EOF while parsing a list", "expected `,` or `]`");
  if (!c) return fail(c.error());
  if (!*c) return false;
  if (**c == ']') return fail(peek_error("trailing comma"));
  return true;
}

Result<std::optional<std::string_view>> Reader::next_key(bool& first, std::string& scratch) {
  auto c = next_separated(*this, first, '}', "EOF while parsing an object", "expected `,` or `}`");
  if (!c) return fail(c.error());
  if (!*c) return std::optional<std::string_view>();
  if (**c == '"') {
    eat();
    auto key = read_string_body(scratch);
    if (!key) return fail(key.error());
    return std::optional<std::string_view>(*key);
  }
  if (**c == '}') return fail(peek_error("trailing comma"));
  return fail(peek_error("key must be a string"));
}

Status Reader::read_colon() {
  auto c = skip_ws();
  if (!c) return fail(peek_error("EOF while parsing an object"));
  if (*c != ':') return fail(peek_error("expected `:`"));
  eat();
  return {};
}

Status Reader::end_seq() {
  auto c = skip_ws();
  if (!c) return fail(peek_error("EOF while parsing a list"));
  if (*c == ']') {
    eat();
    return {};
  }
  if (*c == ',') {
    eat();
    auto d = skip_ws();
    if (d && *d == ']') return fail(peek_error("trailing comma"));
  }
  return fail(peek_error("trailing characters"));
}

Status Reader::end_map() {
  auto c = skip_ws();
  if (!c) return fail(peek_error("EOF while parsing an object"));
  if (*c == '}') {
    eat();
    return {};
  }
  if (*c == ',') return fail(peek_error("trailing comma"));
  return fail(peek_error("trailing characters"));
}

Status Reader::end_of_text() {
  if (skip_ws()) return fail(peek_error("trailing characters"));
  return {};
}

// --- any value -------------------------------------------------------------------

Status Reader::read_any_scalar(unsigned char c, JsonValue& out) {
  switch (c) {
    case 'n':
      eat();
      if (auto s = parse_ident("ull"); !s) return s;
      out = nullptr;
      return {};
    case 't':
      eat();
      if (auto s = parse_ident("rue"); !s) return s;
      out = true;
      return {};
    case 'f':
      eat();
      if (auto s = parse_ident("alse"); !s) return s;
      out = false;
      return {};
    case '"': {
      eat();
      std::string scratch;
      auto s = read_string_body(scratch);
      if (!s) return fail(s.error());
      if (s->data() == scratch.data()) {
        out = std::move(scratch);
      } else {
        out = *s;
      }
      return {};
    }
    default:
      break;
  }
  if (c == '-' || is_digit(c)) {
    auto n = read_number();
    if (!n) return fail(n.error());
    switch (n->kind) {
      case Number::Kind::Unsigned:
        out = n->u;
        break;
      case Number::Kind::Signed:
        out = n->i;
        break;
      case Number::Kind::Float:
        out = n->f;
        break;
    }
    return {};
  }
  return fail(peek_error("expected value"));
}

Result<JsonValue> Reader::read_any() {
  JsonValue v;
  if (auto s = read_any_into(v); !s) return fail(s.error());
  return v;
}

Status Reader::read_any_into(JsonValue& out) {
  auto c = skip_ws();
  if (!c) return fail(peek_error("EOF while parsing a value"));
  if (*c == '[') return read_array_into(out);
  if (*c == '{') {
    out = JsonValue::object();
    auto& members = out.get_ref<JsonObject&>();
    Status read = each_key([&](std::string_view key) -> Status {
      // Keys mostly come in ascending order (our writers sort them), where
      // the hint makes the insertion cheap. A repeated key keeps the later
      // value, so its earlier value is dropped.
      const std::size_t before = members.size();
      auto it = members.emplace_hint(members.end(), std::string(key), nullptr);
      if (members.size() == before) it->second = nullptr;
      if (auto s = read_colon(); !s) return s;
      return read_any_into(it->second);
    });
    if (!read) return read;
    if (auto s = end_map(); !s) return s;
    leave();
    return {};
  }
  return read_any_scalar(*c, out);
}

Status Reader::read_array_into(JsonValue& out) {
  if (auto s = enter(); !s) return s;
  eat();
  // This array's elements are pending_[base...]; they are dropped on every
  // way out, so a failed read leaves no stale elements behind.
  const std::size_t base = pending_.size();
  struct DropPending {
    std::vector<JsonValue>& pending;
    std::size_t base;
    ~DropPending() {
      pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(base), pending.end());
    }
  } drop{pending_, base};
  bool first = true;
  for (;;) {
    auto more = next_element(first);
    if (!more) return fail(more.error());
    if (!*more) break;
    // Read into a local: nested arrays may grow pending_ and move its elements.
    JsonValue elem;
    if (auto s = read_any_into(elem); !s) return s;
    pending_.push_back(std::move(elem));
  }
  if (auto s = end_seq(); !s) return s;
  leave();
  out = JsonValue::array();
  auto& elems = out.get_ref<JsonArray&>();
  elems.reserve(pending_.size() - base);
  for (auto it = pending_.begin() + static_cast<std::ptrdiff_t>(base); it != pending_.end(); ++it) {
    elems.push_back(std::move(*it));
  }
  return {};
}

Status Reader::read_any_compact(std::string& out) {
  auto c = skip_ws();
  if (!c) return fail(peek_error("EOF while parsing a value"));
  switch (*c) {
    case '{':
      return read_object_compact(out);
    case '[': {
      if (auto s = enter(); !s) return s;
      eat();
      out.push_back('[');
      bool first = true;
      for (bool separator = false;; separator = true) {
        auto more = next_element(first);
        if (!more) return fail(more.error());
        if (!*more) break;
        if (separator) out.push_back(',');
        if (auto s = read_any_compact(out); !s) return s;
      }
      if (auto s = end_seq(); !s) return s;
      leave();
      out.push_back(']');
      return {};
    }
    case 'n':
    case 't':
    case 'f': {
      const std::string_view word = *c == 'n' ? "null" : *c == 't' ? "true" : "false";
      eat();
      if (auto s = parse_ident(word.substr(1)); !s) return s;
      out += word;
      return {};
    }
    case '"': {
      eat();
      // Most strings are written as the writer writes them: copied whole,
      // not decoded and escaped again.
      if (append_written_form_string(out)) return {};
      std::string scratch;
      auto s = read_string_body(scratch);
      if (!s) return fail(s.error());
      append_escaped(out, *s);
      return {};
    }
    default:
      break;
  }
  if (*c == '-' || is_digit(*c)) {
    auto n = read_number();
    if (!n) return fail(n.error());
    switch (n->kind) {
      case Number::Kind::Unsigned:
        append_u64(out, n->u);
        break;
      case Number::Kind::Signed:
        append_i64(out, n->i);
        break;
      case Number::Kind::Float:
        append_f64(out, n->f);
        break;
    }
    return {};
  }
  return fail(peek_error("expected value"));
}

bool Reader::append_written_form_string(std::string& out) {
  const char* const data = text_.data();
  const char* const end = data + text_.size();
  const char* const start = data + pos_;
  const char* p = start;
  for (;;) {
    p = scan::find_escape_or_high(p, end, data);
    if (p == end) return false;
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"') break;
    if (c == '\\') {
      // The writer's escapes are these short ones; \/ and \u escapes are
      // written otherwise, or not at all.
      if (end - p < 2) return false;
      switch (p[1]) {
        case '"':
        case '\\':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't':
          p += 2;
          continue;
        default:
          return false;
      }
    }
    if (c < 0x80) return false;  // a control character: the reader's error
    const std::size_t len = utf8_sequence_length(p, end);
    if (len == 0) return false;
    p += len;
  }
  out.push_back('"');
  out.append(start, static_cast<std::size_t>(p - start) + 1);
  pos_ = static_cast<std::size_t>(p - data) + 1;
  return true;
}

Status Reader::read_object_compact(std::string& out) {
  if (auto s = enter(); !s) return s;
  eat();
  const std::size_t open = out.size();
  out.push_back('{');
  // This object's members are members_[base...]; they are dropped on every
  // way out, like the pending array elements.
  const std::size_t base = members_.size();
  struct DropMembers {
    std::vector<MemberText>& members;
    std::size_t base;
    ~DropMembers() { members.resize(base); }
  } drop{members_, base};
  bool first = true;
  bool ascending = true;
  std::string scratch;
  for (;;) {
    auto key = next_key(first, scratch);
    if (!key) return fail(key.error());
    if (!*key) break;
    const bool separator = members_.size() != base;
    if (separator && !(members_.back().key < **key)) ascending = false;
    members_.push_back({std::string(**key), out.size() + (separator ? 1 : 0)});
    append_compact_key(out, **key, separator);
    if (auto s = read_colon(); !s) return s;
    if (auto s = read_any_compact(out); !s) return s;
  }
  if (auto s = end_map(); !s) return s;
  leave();
  if (!ascending) {
    // Keys as the value tree holds them: sorted, a repeated key keeping its
    // last value. Member i's text ends one byte (its comma) before member
    // i + 1's begins.
    const std::size_t n = members_.size() - base;
    auto text_of = [&](std::size_t i) {
      const std::size_t begin = members_[base + i].begin;
      const std::size_t end = i + 1 < n ? members_[base + i + 1].begin - 1 : out.size();
      return std::string_view(out).substr(begin, end - begin);
    };
    std::vector<std::size_t> order(n);
    for (std::size_t i = 0; i < n; ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      return members_[base + a].key < members_[base + b].key;
    });
    std::string sorted;
    sorted.reserve(out.size() - open);
    for (std::size_t j = 0; j < n; ++j) {
      const std::size_t i = order[j];
      if (j + 1 < n && members_[base + order[j + 1]].key == members_[base + i].key) continue;
      if (!sorted.empty()) sorted.push_back(',');
      sorted += text_of(i);
    }
    out.resize(open + 1);
    out += sorted;
  }
  out.push_back('}');
  return {};
}

Status Reader::skip_number() {
  // The minus sign, if any, has been consumed.
  if (at_end()) return fail(error("invalid number"));
  unsigned char first = static_cast<unsigned char>(text_[pos_++]);
  if (first == '0') {
    if (is_digit(peek_or_eof())) return fail(peek_error("invalid number"));
  } else if (first >= '1' && first <= '9') {
    while (is_digit(peek_or_eof())) eat();
  } else {
    return fail(error("invalid number"));
  }
  int c = peek_or_eof();
  if (c == '.') {
    eat();
    bool digit = false;
    while (is_digit(peek_or_eof())) {
      eat();
      digit = true;
    }
    if (!digit) return fail(peek_error("invalid number"));
    c = peek_or_eof();
  }
  if (c == 'e' || c == 'E') {
    eat();
    int sign = peek_or_eof();
    if (sign == '+' || sign == '-') eat();
    if (at_end()) return fail(error("invalid number"));
    if (!is_digit(static_cast<unsigned char>(text_[pos_++]))) return fail(error("invalid number"));
    while (is_digit(peek_or_eof())) eat();
  }
  return {};
}

// Skips the scalar that starts with `c`, or eats the '[' or '{' that opens a
// container and names it in `frame`.
Status Reader::skip_scalar_or_open(char c, char& frame) {
  switch (c) {
    case 'n':
      eat();
      return parse_ident("ull");
    case 't':
      eat();
      return parse_ident("rue");
    case 'f':
      eat();
      return parse_ident("alse");
    case '-':
      eat();
      return skip_number();
    case '"':
      eat();
      return skip_string();
    case '[':
    case '{':
      frame = c;
      eat();
      return {};
    default:
      if (is_digit(c)) return skip_number();
      return fail(peek_error("expected value"));
  }
}

// An object member's key and its colon, after the '{' or ','.
Status Reader::skip_member_key() {
  auto d = skip_ws();
  if (!d) return fail(peek_error("EOF while parsing an object"));
  if (*d != '"') return fail(peek_error("key must be a string"));
  eat();
  if (auto s = skip_string(); !s) return s;
  d = skip_ws();
  if (!d) return fail(peek_error("EOF while parsing an object"));
  if (*d != ':') return fail(peek_error("expected `:`"));
  eat();
  return {};
}

namespace {

// The cursor of Reader::skip_common_value over [p, end): each form it takes
// moves p past what it took and answers whether it took it, with the
// whole-value read's rules. Each form is inlined, so that the cursor stays
// in a register as it would in one function.
struct FastSkip {
  const char* p;
  const char* const end;

  [[gnu::always_inline]] void skip_space() {
    while (p != end && (*p == ' ' || *p == '\n' || *p == '\t' || *p == '\r')) ++p;
  }
  [[gnu::always_inline]] bool hex4(const char* q, int& value) const {
    if (end - q < 4) return false;
    value = 0;
    for (int i = 0; i < 4; ++i) {
      const int h = platform::hex_digit_value(static_cast<unsigned char>(q[i]));
      if (h < 0) return false;
      value = value * 16 + h;
    }
    return true;
  }
  // A string's body and closing quote, after the opening one.
  [[gnu::always_inline]] bool string_body(const char* data) {
    for (;;) {
      p = scan::find_escape_or_high(p, end, data);
      if (p == end) return false;
      const auto c = static_cast<unsigned char>(*p);
      if (c == '"') {
        ++p;
        return true;
      }
      if (c >= 0x80) {
        const std::size_t len = utf8_sequence_length(p, end);
        if (len == 0) return false;
        p += len;
        continue;
      }
      if (c != '\\' || end - p < 2) return false;  // a control character, or an escape at the end
      if (is_short_escape(p[1])) {
        p += 2;
        continue;
      }
      if (p[1] != 'u') return false;
      // As parse_escape takes them: a leading surrogate only with its
      // trailing one, no trailing surrogate alone.
      int unit = 0;
      if (!hex4(p + 2, unit) || (unit >= 0xDC00 && unit <= 0xDFFF)) return false;
      p += 6;
      if (unit >= 0xD800 && unit <= 0xDBFF) {
        int trail = 0;
        if (end - p < 2 || p[0] != '\\' || p[1] != 'u' || !hex4(p + 2, trail) || trail < 0xDC00 ||
            trail > 0xDFFF) {
          return false;
        }
        p += 6;
      }
    }
  }
  [[gnu::always_inline]] std::ptrdiff_t digits() {
    const char* const first = p;
    while (p != end && is_digit(static_cast<unsigned char>(*p))) ++p;
    return p - first;
  }
  [[gnu::always_inline]] bool number() {
    if (*p == '-') ++p;
    if (p == end) return false;
    if (*p == '0') {
      ++p;
    } else if (const auto n = digits(); n == 0 || n > 15) {
      return false;
    }
    if (p != end && *p == '.') {
      ++p;
      if (const auto n = digits(); n == 0 || n > 15) return false;
    }
    return p == end || (*p != 'e' && *p != 'E' && !is_digit(static_cast<unsigned char>(*p)));
  }
  [[gnu::always_inline]] bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end - p) < word.size() || std::string_view(p, word.size()) != word)
      return false;
    p += word.size();
    return true;
  }
  // An object's key and colon, at the key's opening quote.
  [[gnu::always_inline]] bool key(const char* data) {
    if (p == end || *p != '"') return false;
    ++p;
    if (!string_body(data)) return false;
    skip_space();
    if (p == end || *p != ':') return false;
    ++p;
    return true;
  }
};

}  // namespace

bool Reader::skip_common_value() {
  const char* const data = text_.data();
  FastSkip at{data + pos_, data + text_.size()};
  const char* const end = at.end;
  // Bit d of `objects`: the container open at depth d is an object. The
  // whole-value read enters a container while its remaining depth stays
  // above 0.
  constexpr int kMostOpen = 64;
  std::uint64_t objects = 0;
  int open = 0;
  for (;;) {
    at.skip_space();
    if (at.p == end) return false;
    const char c = *at.p;
    if (c == '{' || c == '[') {
      if (open + 1 >= remaining_depth_ || open == kMostOpen) return false;
      ++at.p;
      at.skip_space();
      if (at.p == end) return false;
      const std::uint64_t bit = std::uint64_t{1} << open;
      objects = c == '{' ? objects | bit : objects & ~bit;
      ++open;
      if (*at.p != (c == '{' ? '}' : ']')) {
        if (c == '{' && !at.key(data)) return false;
        continue;  // the first value
      }
      ++at.p;
      --open;
    } else if (c == '"') {
      ++at.p;
      if (!at.string_body(data)) return false;
    } else if (c == '-' || is_digit(static_cast<unsigned char>(c))) {
      if (!at.number()) return false;
    } else if (!at.literal("true") && !at.literal("false") && !at.literal("null")) {
      return false;
    }
    // After a value: close the containers it ends, or go on to the next.
    for (;;) {
      if (open == 0) {
        pos_ = static_cast<std::size_t>(at.p - data);
        return true;
      }
      at.skip_space();
      if (at.p == end) return false;
      const bool in_object = ((objects >> (open - 1)) & 1) != 0;
      if (*at.p == ',') {
        ++at.p;
        if (in_object) {
          at.skip_space();
          if (!at.key(data)) return false;
        }
        break;
      }
      if (*at.p != (in_object ? '}' : ']')) return false;
      ++at.p;
      --open;
    }
  }
}

// Skips a value with an explicit stack of open containers, so nesting depth
// costs memory, not call stack.
Status Reader::skip_value() {
  std::string stack;
  for (;;) {
    auto c = skip_ws();
    if (!c) return fail(peek_error("EOF while parsing a value"));
    char frame = 0;
    if (auto s = skip_scalar_or_open(static_cast<char>(*c), frame); !s) return s;

    bool accept_comma;
    if (frame != 0) {
      accept_comma = false;
    } else if (!stack.empty()) {
      accept_comma = true;
      frame = stack.back();
      stack.pop_back();
    } else {
      return {};
    }

    for (;;) {
      auto d = skip_ws();
      if (d && *d == ',' && accept_comma) {
        eat();
        break;
      }
      bool closes = d && ((*d == ']' && frame == '[') || (*d == '}' && frame == '{'));
      if (!closes) {
        if (!d) {
          return fail(peek_error(frame == '[' ? "EOF while parsing a list"
                                              : "EOF while parsing an object"));
        }
        if (accept_comma) {
          return fail(peek_error(frame == '[' ? "expected `,` or `]`" : "expected `,` or `}`"));
        }
        break;
      }
      eat();
      if (stack.empty()) return {};
      frame = stack.back();
      stack.pop_back();
      accept_comma = true;
    }

    if (frame == '{') {
      if (auto s = skip_member_key(); !s) return s;
    }
    stack.push_back(frame);
  }
}

}  // namespace kf::json
