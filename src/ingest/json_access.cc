/*
 * Looks up members in parsed JSON values and turns loosely shaped content into plain text, counts
 * and trimmed views. The typed lookups all go through member(), so a wrong kind and a missing key
 * both come back as null and callers can chain them without checking kinds first. The pointers and
 * views returned point into the caller's value or text and are good only while that stays alive
 * and unchanged. Nothing here keeps state between calls.
 */
#include "ingest/json_access.h"

#include "core/json/json_reader.h"
#include "core/text/unicode.h"

namespace kf::ingest {

const JsonValue* member(const JsonValue& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  const auto& obj = v.get_ref<const JsonObject&>();
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &it->second;
}

JsonValue* member(JsonValue& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  auto& obj = v.get_ref<JsonObject&>();
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &it->second;
}

// Taking null lets the result of member() be passed straight in.
const std::string* as_text(const JsonValue* v) {
  if (v == nullptr || !v->is_string()) return nullptr;
  return &v->get_ref<const std::string&>();
}

const JsonArray* array_member(const JsonValue& v, std::string_view key) {
  const JsonValue* m = member(v, key);
  if (m == nullptr || !m->is_array()) return nullptr;
  return &m->get_ref<const JsonArray&>();
}

JsonArray* array_member(JsonValue& v, std::string_view key) {
  JsonValue* m = member(v, key);
  if (m == nullptr || !m->is_array()) return nullptr;
  return &m->get_ref<JsonArray&>();
}

std::string content_text(const JsonValue& value) {
  if (const std::string* text = as_text(&value)) return *text;
  if (value.is_object()) {
    const std::string* text = text_member(value, "text");
    return text != nullptr ? *text : std::string();
  }
  if (!value.is_array()) return std::string();
  std::string out;
  bool any = false;
  // Lists inside the list are not descended into. ["a", 7, {"text": ""}, {"text": "b"}] gives
  // "a\nb": skipping empty parts before the separator is added keeps blank lines out.
  for (const JsonValue& element : value.get_ref<const JsonArray&>()) {
    const std::string* part = as_text(&element);
    if (part == nullptr) part = text_member(element, "text");
    if (part == nullptr || part->empty()) continue;
    if (any) out.push_back('\n');
    out += *part;
    any = true;
  }
  return out;
}

std::optional<std::uint64_t> non_negative_integer(const JsonValue& v) {
  // Tested first so that a value above INT64_MAX is never read through the signed type.
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  // A tree built in code may hold a non-negative count as a signed integer.
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(v.get<std::int64_t>());
  }
  return std::nullopt;
}

std::optional<std::uint64_t> parse_count_text(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  // Catches a lone "+" as well as the empty text; a second sign fails the digit test below.
  if (s.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char ch : s) {
    if (ch < '0' || ch > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(ch - '0');
    // Checked before multiplying, since unsigned overflow would wrap unnoticed. With value
    // 1844674407370955161, digit 5 passes and gives UINT64_MAX, while digit 6 lowers the limit to
    // 1844674407370955160 and is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

namespace {

// The length of the white-space character that ends `s`, or 0. A character
// that ends the text and starts with a lead byte (never a continuation byte)
// is a character boundary however the bytes before it decode, so matching
// the encodings at the end is exact.
std::size_t trailing_space_length(std::string_view s) {
  if (s.empty()) return 0;
  const auto last = static_cast<unsigned char>(s.back());
  if ((last >= 0x09 && last <= 0x0D) || last == 0x20) return 1;
  static constexpr std::string_view kWide[] = {"\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80",
                                               "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF",
                                               "\xE2\x81\x9F", "\xE3\x80\x80"};
  for (std::string_view w : kWide) {
    if (s.ends_with(w)) return w.size();
  }
  // U+2000 to U+200A.
  if (s.size() >= 3 && s[s.size() - 3] == '\xE2' && s[s.size() - 2] == '\x80' && last >= 0x80 &&
      last <= 0x8A) {
    return 3;
  }
  return 0;
}

}  // namespace

std::string_view trim_space(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    std::size_t next = pos;
    char32_t c = 0;
    if (!text::next_scalar(s, next, c) || !text::is_white_space(c)) break;
    // Moves only past a scalar known to be white space, so the one that stops the loop, or bytes
    // that do not decode, stay in the text.
    pos = next;
  }
  s.remove_prefix(pos);
  while (std::size_t n = trailing_space_length(s)) s.remove_suffix(n);
  return s;
}

std::string_view skip_bom(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  return text;
}

}  // namespace kf::ingest
