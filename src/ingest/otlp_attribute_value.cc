/*
 * Turns JSON text into attribute values and status codes, and attribute values into plain JSON. An
 * object is first buffered whole in per-thread storage, because the choice of alternative depends
 * on which member names occur and how often; the first alternative that fits then takes its
 * content by move. On conversion, an integer member goes through integer_of and an object of no
 * simple kind through flatten_any_value, which recurses into arrays and key-value lists. One
 * unusable element there makes the whole value unusable.
 */
#include "ingest/otlp_attribute_value.h"

#include <cmath>
#include <limits>
#include <utility>

namespace kf {
namespace {

constexpr std::string_view kNoStatusCodeVariant =
    "data did not match any variant of untagged enum SpanStatusCode";

// One member of an attribute value object, as written. A string value is kept
// as text, which most members are, so it needs no value node of its own.
struct BufferedMember {
  std::string key;
  bool is_text = false;
  std::string text;
  JsonValue value;

  // Moves the content out, so it is called once per member. is_text has to choose the field, since
  // the other one may still hold data from an earlier use of the slot.
  JsonValue take_value() { return is_text ? JsonValue(std::move(text)) : std::move(value); }
};

// The members of the object being read. Reading an attribute value never
// nests another one, so one buffer per thread serves every read, and its
// strings keep their capacity from one attribute to the next.
struct MemberBuffer {
  std::vector<BufferedMember> members;
  std::size_t size = 0;

  // Slots are reused: only is_text is reset, and the caller overwrites the key and the content.
  // The reference holds until the next call, which may grow the vector.
  BufferedMember& next() {
    if (size == members.size()) members.emplace_back();
    BufferedMember& m = members[size++];
    m.is_text = false;
    return m;
  }
};

thread_local MemberBuffer t_buffer;

// Texts up to this capacity keep their buffer for the next attribute.
constexpr std::size_t kKeptCapacity = 256;

// The only member named `a` or `b`, or null when there is none or more than one.
BufferedMember* single_member(MemberBuffer& buf, std::string_view a, std::string_view b) {
  BufferedMember* found = nullptr;
  for (std::size_t i = 0; i < buf.size; ++i) {
    BufferedMember& m = buf.members[i];
    if (m.key == a || m.key == b) {
      // Both spellings count together: an object with intValue and int_value, or with intValue
      // twice, gives null, and the caller goes on to the next alternative.
      if (found != nullptr) return nullptr;
      found = &m;
    }
  }
  return found;
}

// Gives only integers that fit the signed 64-bit range, from a number or from decimal text: 5 and
// "5" both give 5, while 2^63, a floating-point number or a boolean gives none.
std::optional<JsonValue> integer_of(const JsonValue& v) {
  using T = JsonValue::value_t;
  switch (v.type()) {
    case T::number_integer:
      return v;
    case T::number_unsigned:
      if (v.get<std::uint64_t>() >
          static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return std::nullopt;
      return v;
    case T::string:
      if (auto n = parse_decimal_integer_text(v.get_ref<const std::string&>()))
        return JsonValue(*n);
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

}  // namespace

Result<AttributeValue> AttributeValue::read_json(json::Reader& r) {
  AttributeValue v;
  if (auto s = read_into(r, v); !s) return fail(s.error());
  return v;
}

Status AttributeValue::read_into(json::Reader& r, AttributeValue& out) {
  auto c = r.skip_ws();
  if (!c) return fail(r.peek_error("EOF while parsing a value"));
  if (*c != '{') {
    // Only Other takes a value that is not an object.
    JsonValue& v = out.v.emplace<Other>().value;
    return r.read_any_into(v);
  }
  MemberBuffer& buf = t_buffer;
  // Resetting the count is enough to drop what a failed read left behind, since such a read
  // returns before Release is set up.
  buf.size = 0;
  Status buffered = r.each_key([&](std::string_view key) -> Status {
    BufferedMember& m = buf.next();
    m.key.assign(key);
    if (auto s = r.read_colon(); !s) return s;
    if (r.skip_ws() == '"') {
      m.is_text = true;
      return r.read_string_into(m.text);
    }
    return r.read_any_into(m.value);
  });
  if (!buffered) return buffered;
  if (auto s = r.end_map(); !s) return s;
  r.leave();
  // Whatever is not taken below is released, not kept for the next read.
  struct Release {
    MemberBuffer& buf;
    // Runs after the chosen branch has moved its content into out. A large text is swapped with an
    // empty string because clearing it would keep its capacity.
    ~Release() {
      for (std::size_t i = 0; i < buf.size; ++i) {
        BufferedMember& m = buf.members[i];
        m.value = nullptr;
        if (m.text.capacity() > kKeptCapacity) std::string().swap(m.text);
      }
    }
  } release{buf};

  // A member of the wrong kind does not end the search: {"stringValue": 5} fails all four checks
  // and lands in Other, where flatten_any_value later gives none for it.
  if (BufferedMember* m = single_member(buf, "string_value", "stringValue"); m && m->is_text) {
    out.v.emplace<std::string>(std::move(m->text));
    return {};
  }
  // Any JSON value is accepted here and judged only on conversion: {"intValue": "abc"} becomes an
  // Int, and integer_of then gives none. Being tested earlier, it also wins over a boolean or
  // double member of the same object.
  if (BufferedMember* m = single_member(buf, "int_value", "intValue")) {
    out.v.emplace<Int>(Int{m->take_value()});
    return {};
  }
  if (BufferedMember* m = single_member(buf, "bool_value", "boolValue");
      m && !m->is_text && m->value.is_boolean()) {
    out.v.emplace<bool>(m->value.get<bool>());
    return {};
  }
  if (BufferedMember* m = single_member(buf, "double_value", "doubleValue");
      m && !m->is_text && m->value.is_number()) {
    // A whole number is accepted as well, so 3 is stored as 3.0.
    out.v.emplace<double>(m->value.get<double>());
    return {};
  }
  JsonValue& obj = out.v.emplace<Other>().value;
  obj = JsonValue::object();
  auto& members = obj.get_ref<JsonObject&>();
  // Every branch that takes a member returns, so all members are still intact here. Going through
  // them in reading order is what lets the last of a repeated name win.
  for (std::size_t i = 0; i < buf.size; ++i) {
    BufferedMember& m = buf.members[i];
    members.insert_or_assign(m.key, m.take_value());
  }
  return {};
}

Result<SpanStatusCode> SpanStatusCode::read_json(json::Reader& r) {
  SpanStatusCode code;
  if (auto s = read_into(r, code); !s) return fail(s.error());
  return code;
}

Status SpanStatusCode::read_into(json::Reader& r, SpanStatusCode& out) {
  auto c = r.skip_ws();
  if (!c) return fail(r.peek_error("EOF while parsing a value"));
  if (*c == '"') return r.read_string_into(out.v.emplace<std::string>());
  if (*c == '-' || (*c >= '0' && *c <= '9')) {
    auto n = r.read_number();
    if (!n) return fail(n.error());
    constexpr auto kMin = std::numeric_limits<std::int32_t>::min();
    constexpr auto kMax = std::numeric_limits<std::int32_t>::max();
    // The bound is checked before the cast, so 2147483647 is taken and 2147483648 reaches the
    // error below.
    if (n->kind == json::Number::Kind::Unsigned && n->u <= static_cast<std::uint64_t>(kMax)) {
      out.v = static_cast<std::int32_t>(n->u);
      return {};
    }
    // Only the lower limit is tested, which relies on the reader giving the Signed kind to
    // negative numbers alone.
    if (n->kind == json::Number::Kind::Signed && n->i >= kMin) {
      out.v = static_cast<std::int32_t>(n->i);
      return {};
    }
    return fail(r.error(kNoStatusCodeVariant));
  }
  // Any other value is read whole (it must still be well-formed) and refused.
  JsonValue ignored;
  if (auto s = r.read_any_into(ignored); !s) return s;
  return fail(r.error(kNoStatusCodeVariant));
}

bool SpanStatusCode::is_error(const SpanStatusCode& code) {
  if (const auto* i = std::get_if<std::int32_t>(&code.v)) return *i == 2;
  const auto& s = std::get<std::string>(code.v);
  return s == "2" || s == "STATUS_CODE_ERROR";
}

std::optional<std::int64_t> parse_decimal_integer_text(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  // Magnitudes up to 2^63 (the negative limit) are gathered unsigned.
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;
  std::uint64_t value = 0;
  for (char ch : s) {
    if (ch < '0' || ch > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(ch - '0');
    // Tests before multiplying, so value * 10 + digit cannot pass 2^63. With value at
    // 922337203685477580, the digit 8 gives exactly 2^63 and is accepted, while 9 lowers the bound
    // to 922337203685477579 and is refused.
    if (value > (kLimit - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  // The subtraction wraps in unsigned arithmetic, so a magnitude of 2^63 becomes the smallest
  // signed value without signed overflow.
  if (negative) return static_cast<std::int64_t>(0 - value);
  // Without a minus sign, 2^63 is one more than the largest signed value.
  if (value == kLimit) return std::nullopt;
  return static_cast<std::int64_t>(value);
}

std::optional<JsonValue> attribute_value_to_json(const AttributeValue& v) {
  switch (v.kind()) {
    case AttributeValue::Kind::String:
      return JsonValue(std::get<std::string>(v.v));
    case AttributeValue::Kind::Int:
      return integer_of(std::get<AttributeValue::Int>(v.v).value);
    case AttributeValue::Kind::Bool:
      return JsonValue(std::get<bool>(v.v));
    case AttributeValue::Kind::Double: {
      const double d = std::get<double>(v.v);
      // JSON has no notation for infinity or NaN.
      if (!std::isfinite(d)) return std::nullopt;
      return JsonValue(d);
    }
    case AttributeValue::Kind::Other:
      return flatten_any_value(std::get<AttributeValue::Other>(v.v).value);
  }
  return std::nullopt;
}

// The names are tried in a fixed order. A scalar name that is present decides the result even when
// its value has the wrong type; later names are then not looked at.
std::optional<JsonValue> flatten_any_value(const JsonValue& v) {
  if (!v.is_object()) return v;
  const auto& obj = v.get_ref<const JsonObject&>();
  const auto find = [&](const char* key) -> const JsonValue* {
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &it->second;
  };
  if (const JsonValue* m = find("stringValue")) {
    if (m->is_string()) return *m;
    return std::nullopt;
  }
  if (const JsonValue* m = find("intValue")) return integer_of(*m);
  if (const JsonValue* m = find("boolValue")) {
    if (m->is_boolean()) return *m;
    return std::nullopt;
  }
  if (const JsonValue* m = find("doubleValue")) {
    if (m->is_number()) return JsonValue(m->get<double>());
    return std::nullopt;
  }
  // Without this check such an object would reach the end of the function and be copied out as if
  // it were plain JSON.
  if (find("bytesValue") != nullptr || find("stringValueStrindex") != nullptr) return std::nullopt;
  // An arrayValue without a values array does not end the search: {"arrayValue": {}} is returned
  // unchanged by the last line, whereas an array with one unusable element gives none. The
  // kvlistValue branch works alike.
  if (const JsonValue* m = find("arrayValue"); m != nullptr && m->is_object()) {
    auto values = m->find("values");
    if (values != m->end() && values->is_array()) {
      auto list = flatten_any_value_list(values->get_ref<const JsonArray&>());
      if (!list) return std::nullopt;
      return JsonValue(std::move(*list));
    }
  }
  if (const JsonValue* m = find("kvlistValue"); m != nullptr && m->is_object()) {
    auto values = m->find("values");
    if (values != m->end() && values->is_array()) {
      JsonValue out = JsonValue::object();
      auto& members = out.get_ref<JsonObject&>();
      for (const JsonValue& entry : values->get_ref<const JsonArray&>()) {
        if (!entry.is_object()) return std::nullopt;
        auto key = entry.find("key");
        auto value = entry.find("value");
        // The end test has to come before key->is_string(). An entry without a value is refused,
        // but one whose value is null is kept as null.
        if (key == entry.end() || !key->is_string() || value == entry.end()) return std::nullopt;
        auto flat = flatten_any_value(*value);
        if (!flat) return std::nullopt;
        // A key given twice in the list keeps its last value.
        members.insert_or_assign(key->get_ref<const std::string&>(), std::move(*flat));
      }
      return out;
    }
  }
  // An object with none of the names above is taken as plain JSON already.
  return v;
}

std::optional<std::vector<JsonValue>> flatten_any_value_list(const JsonArray& items) {
  std::vector<JsonValue> out;
  out.reserve(items.size());
  for (const JsonValue& item : items) {
    auto flat = flatten_any_value(item);
    if (!flat) return std::nullopt;
    out.push_back(std::move(*flat));
  }
  return out;
}

}  // namespace kf
