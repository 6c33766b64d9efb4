#include "core/json/json_writer.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "core/json/byte_scan.h"
#include "core/text/unicode.h"
#include "platform/hex.h"

namespace kf::json {

void append_u64(std::string& out, std::uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void append_i64(std::string& out, std::int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

namespace {
thread_local std::uint64_t t_non_finite_written = 0;
}  // namespace

std::uint64_t non_finite_written() { return t_non_finite_written; }

namespace {

// The shortest round-trip digits of a non-negative finite `v` that is the
// double nearest to k / 10^d for some d up to 4 and k below 10^15 (most of a
// report's numbers are rounded to a few decimals), found without the general
// search: a decimal of at most 15 digits is the only one of its length or
// shorter that reads back as its double, so the digits are k's. `digits`
// gets them and `point` their place (the value is 0.d1..dn times
// 10^point); false when `v` is not such a value.
bool few_decimal_digits(double v, char* digits, int& n, int& point) {
  static constexpr double kScale[] = {1.0, 10.0, 100.0, 1000.0, 10000.0};
  if (!(v < 1e11)) return false;
  for (int d = 0; d < 5; ++d) {
    const double k = std::nearbyint(v * kScale[d]);
    // k and 10^d are exact, and the quotient is rounded to nearest.
    if (k / kScale[d] != v) continue;
    char text[24];
    const int length = static_cast<int>(
        std::to_chars(text, text + sizeof text, static_cast<std::uint64_t>(k)).ptr - text);
    // The first d that fits leaves no trailing zero but in a whole number.
    n = length;
    while (d == 0 && n > 1 && text[n - 1] == '0') --n;
    std::memcpy(digits, text, static_cast<std::size_t>(n));
    point = length - d;
    return true;
  }
  return false;
}

// The shortest round-trip digits of a finite `v` by the general search
// (std::to_chars), as few_decimal_digits gives them; the sign is left out.
void shortest_digits(double v, char* digits, int& n, int& point) {
  // Scientific form: [-]d[.ddd]e(+|-)XX.
  char sci[40];
  auto r = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
  const char* p = sci;
  const char* end = r.ptr;
  n = 0;
  if (*p == '-') ++p;
  digits[n++] = *p++;
  if (*p == '.') {
    ++p;
    while (*p != 'e') digits[n++] = *p++;
  }
  ++p;  // 'e'
  bool neg_exp = *p == '-';
  ++p;
  int e = 0;
  while (p < end) e = e * 10 + (*p++ - '0');
  if (neg_exp) e = -e;
  point = e + 1;
}

}  // namespace

void append_f64(std::string& out, double v) {
  if (!std::isfinite(v)) {
    ++t_non_finite_written;
    out += "null";
    return;
  }
  if (std::signbit(v)) out.push_back('-');
  // The value is 0.d1..dn times 10^point.
  char digits[24];
  int n = 0;
  int point = 0;
  if (!few_decimal_digits(std::fabs(v), digits, n, point)) shortest_digits(v, digits, n, point);
  char buf[64];
  char* w = buf;
  if (n <= point && point <= 16) {
    std::memcpy(w, digits, n);
    w += n;
    for (int i = n; i < point; ++i) *w++ = '0';
    *w++ = '.';
    *w++ = '0';
  } else if (point >= 1 && point <= 16) {
    std::memcpy(w, digits, point);
    w += point;
    *w++ = '.';
    std::memcpy(w, digits + point, n - point);
    w += n - point;
  } else if (point > -5 && point <= 0) {
    *w++ = '0';
    *w++ = '.';
    for (int i = 0; i < -point; ++i) *w++ = '0';
    std::memcpy(w, digits, n);
    w += n;
  } else {
    *w++ = digits[0];
    if (n > 1) {
      *w++ = '.';
      std::memcpy(w, digits + 1, n - 1);
      w += n - 1;
    }
    *w++ = 'e';
    w = std::to_chars(w, buf + sizeof buf, point - 1).ptr;
  }
  out.append(buf, w);
}

void append_escaped(std::string& out, std::string_view s) {
  out.push_back('"');
  const char* p = s.data();
  const char* const end = p + s.size();
  for (;;) {
    // Copy the run up to the next byte to escape in one append.
    const char* stop = scan::find_escape(p, end, s.data());
    out.append(p, static_cast<std::size_t>(stop - p));
    if (stop == end) break;
    const auto c = static_cast<unsigned char>(*stop);
    p = stop + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default: {
        char esc[6] = {'\\', 'u', '0', '0', platform::hex_digit(c >> 4), platform::hex_digit(c)};
        out.append(esc, 6);
      }
    }
  }
  out.push_back('"');
}

std::size_t escaped_scalar_count(std::string_view s) {
  // Every escape is ASCII: each escaped byte adds the characters its escape
  // has beyond the one it stands for.
  std::size_t count = text::count_scalars(s) + 2;
  const char* p = s.data();
  const char* const end = p + s.size();
  for (;;) {
    const char* stop = scan::find_escape(p, end, s.data());
    if (stop == end) break;
    switch (static_cast<unsigned char>(*stop)) {
      case '"':
      case '\\':
      case '\b':
      case '\t':
      case '\n':
      case '\f':
      case '\r':
        count += 1;
        break;
      default:
        count += 5;
    }
    p = stop + 1;
  }
  return count;
}

void append_compact_key(std::string& out, std::string_view key, bool separator) {
  // Value-tree keys are short and plain: compose ,"key": on the stack and
  // append it at once.
  constexpr std::size_t kMax = 60;
  const char* const end = key.data() + key.size();
  if (key.size() <= kMax && scan::find_escape(key.data(), end, key.data()) == end) {
    char text[kMax + 4];
    std::size_t n = 0;
    if (separator) text[n++] = ',';
    text[n++] = '"';
    std::memcpy(text + n, key.data(), key.size());
    n += key.size();
    text[n++] = '"';
    text[n++] = ':';
    out.append(text, n);
    return;
  }
  if (separator) out.push_back(',');
  append_escaped(out, key);
  out.push_back(':');
}

void reserve_for_rest(std::string& buf, std::size_t start, std::size_t done, std::size_t total) {
  const std::size_t average = (buf.size() - start) / done + 1;
  const std::size_t rest = average * (total - done);
  // An eighth more than the estimate, so a slightly larger tail does not
  // cost one more doubling of the whole buffer.
  const std::size_t want = buf.size() + rest + rest / 8;
  if (want > buf.capacity()) buf.reserve(want);
}

void append_newline_indent(std::string& out, int level) {
  out.push_back('\n');
  out.append(static_cast<std::size_t>(level) * 2, ' ');
}

void append_pretty_key(std::string& out, bool separator, int level,
                       std::string_view quoted_key_colon) {
  const std::size_t indent = static_cast<std::size_t>(level) * 2;
  const std::size_t at = out.size();
  const std::size_t end = at + (separator ? 1 : 0) + 1 + indent + quoted_key_colon.size() + 1;
  out.resize_and_overwrite(end, [&](char* p, std::size_t) {
    char* q = p + at;
    if (separator) *q++ = ',';
    *q++ = '\n';
    std::memset(q, ' ', indent);
    q += indent;
    std::memcpy(q, quoted_key_colon.data(), quoted_key_colon.size());
    q[quoted_key_colon.size()] = ' ';
    return end;
  });
}

void write_value(Out out, const JsonValue& v) {
  using T = JsonValue::value_t;
  switch (v.type()) {
    case T::null:
    case T::discarded:
    case T::binary:
      out.buf += "null";
      return;
    case T::boolean:
      out.buf += v.get_ref<const JsonValue::boolean_t&>() ? "true" : "false";
      return;
    case T::number_unsigned:
      append_u64(out.buf, v.get_ref<const JsonValue::number_unsigned_t&>());
      return;
    case T::number_integer:
      append_i64(out.buf, v.get_ref<const JsonValue::number_integer_t&>());
      return;
    case T::number_float:
      append_f64(out.buf, v.get_ref<const JsonValue::number_float_t&>());
      return;
    case T::string:
      append_escaped(out.buf, v.get_ref<const JsonValue::string_t&>());
      return;
    case T::array:
      write_array(out, v.get_ref<const JsonArray&>(),
                  [](Out o, const JsonValue& e) { write_value(o, e); });
      return;
    case T::object: {
      ObjectWriter w(out);
      for (const auto& [k, val] : v.get_ref<const JsonObject&>()) write_value(w.key(k), val);
      w.end();
      return;
    }
  }
}

void write_json_u32_field(ObjectWriter& w, std::string_view key, std::uint32_t v) {
  append_u64(w.key(key).buf, v);
}
void write_json_f64_field(ObjectWriter& w, std::string_view key, double v) {
  append_f64(w.key(key).buf, v);
}
void write_json_string_field(ObjectWriter& w, std::string_view key, std::string_view v) {
  append_escaped(w.key(key).buf, v);
}
void write_json_opt_f64_field(ObjectWriter& w, std::string_view key,
                              const std::optional<double>& v) {
  Out o = w.key(key);
  if (v) {
    append_f64(o.buf, *v);
  } else {
    o.buf += "null";
  }
}
void write_json_u32_list_field(ObjectWriter& w, std::string_view key,
                               const std::vector<std::uint32_t>& v) {
  write_array(w.key(key), v, [](Out o, std::uint32_t x) { append_u64(o.buf, x); });
}
void write_json_u32_pair_list_field(ObjectWriter& w, std::string_view key,
                                    const std::vector<std::pair<std::uint32_t, std::uint32_t>>& v) {
  write_array(w.key(key), v, [](Out o, const std::pair<std::uint32_t, std::uint32_t>& p) {
    const std::uint32_t both[] = {p.first, p.second};
    write_array(o, both, [](Out e, std::uint32_t x) { append_u64(e.buf, x); });
  });
}
void write_json_text_count_list_field(ObjectWriter& w, std::string_view key,
                                      const std::vector<std::pair<std::string, std::uint32_t>>& v) {
  write_array(w.key(key), v, [](Out o, const std::pair<std::string, std::uint32_t>& p) {
    o.buf.push_back('[');
    if (o.pretty) append_newline_indent(o.buf, o.level + 1);
    append_escaped(o.buf, p.first);
    o.buf.push_back(',');
    if (o.pretty) append_newline_indent(o.buf, o.level + 1);
    append_u64(o.buf, p.second);
    if (o.pretty) append_newline_indent(o.buf, o.level);
    o.buf.push_back(']');
  });
}

std::string to_compact_text(const JsonValue& v) {
  std::string s;
  write_value(Out{s}, v);
  return s;
}

std::string to_pretty_text(const JsonValue& v) {
  std::string s;
  write_value(Out{s, true, 0}, v);
  return s;
}

}  // namespace kf::json
