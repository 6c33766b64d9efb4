/*
 * Builds the shared message texts for enums and records, and reads a record of any type through
 * one type-erased loop. read_record_shaped looks at the first character and takes the array or the
 * object path. Both store values through the per-field functions in RecordShape, so `rec` must
 * point to the record type that the shape was built for. On failure the record may already hold
 * some of the new values.
 */
#include "core/json/json_record.h"

#include <cmath>
#include <cstdint>
#include <string>
#include <utility>

namespace kf::json {

std::string expected_alternatives(const std::string_view* texts, std::size_t n) {
  std::string out;
  if (n == 0) return "there are no variants";
  if (n == 1) return "`" + std::string(texts[0]) + "`";
  if (n == 2) return "`" + std::string(texts[0]) + "` or `" + std::string(texts[1]) + "`";
  out = "one of ";
  for (std::size_t i = 0; i < n; ++i) {
    if (i != 0) out += ", ";
    out += "`";
    out += texts[i];
    out += "`";
  }
  return out;
}

std::string unknown_variant_message(std::string_view text, const std::string_view* texts,
                                    std::size_t n) {
  return "unknown variant `" + echoed_input(text) + "`, expected " +
         expected_alternatives(texts, n);
}

Status Codec<JsonText>::read(Reader& r, JsonText& v) {
  // One buffer per thread: the text is copied into the value's own block.
  // A buffer grown by an unusually large value is let go, so that it does
  // not stay resident for the thread's lifetime.
  constexpr std::size_t kKeptBufferBytes = std::size_t{1} << 16;
  thread_local std::string text;
  text.clear();
  Status status = r.read_any_compact(text);
  // `v` is assigned only after a complete read, so a failed one leaves its old value. The buffer
  // may be released only after this line, which still reads from it.
  if (status) v = JsonText::from_compact_text(text);
  // clear() keeps the capacity, so swapping with an empty string is what gives the block back.
  if (text.capacity() > kKeptBufferBytes) std::string().swap(text);
  return status;
}

std::string record_expected_text(std::string_view name) { return "struct " + std::string(name); }

std::string record_length_text(std::string_view name, std::size_t count) {
  return record_expected_text(name) + " with " + std::to_string(count) + " elements";
}

namespace detail {

namespace {

// The array form: values in declaration order; trailing Default fields may
// be left off.
Status read_record_array(Reader& r, void* rec, const RecordShape& shape) {
  if (auto s = r.enter(); !s) return s;
  r.eat();
  bool first = true;
  bool ended = false;
  // The loop runs over fields, not elements, and goes on after the array ends to check that each
  // remaining field is Default. With Required, Default, Required and one value, field 1 is passed
  // over and field 2 fails with "invalid length 2".
  for (std::size_t i = 0; i < shape.count; ++i) {
    if (!ended) {
      auto more = r.next_element(first);
      if (!more) return fail(more.error());
      ended = !*more;
    }
    if (ended) {
      if (shape.presences[i] == Presence::Default) continue;
      if (auto s = r.end_seq(); !s) return s;
      return fail(
          r.error("invalid length " + std::to_string(i) + ", expected " + shape.length_text()));
    }
    if (auto s = shape.read_field[i](r, rec); !s) return s;
  }
  if (auto s = r.end_seq(); !s) return s;
  r.leave();
  return {};
}

}  // namespace

Status read_record_shaped(Reader& r, void* rec, const RecordShape& shape) {
  auto c = r.skip_ws();
  if (!c) return fail(r.peek_error("EOF while parsing a value"));
  if (shape.array_form && *c == '[') return read_record_array(r, rec, shape);
  if (*c != '{') return fail(r.invalid_type_here(record_expected_text(shape.name)));
  // Bit i stands for field i: fields 0 and 2 read give binary 101. The 64-field limit asserted in
  // read_record keeps the shifts in range.
  std::uint64_t seen = 0;
  Status members = r.each_key([&](std::string_view key) -> Status {
    const std::size_t i = shape.match(key);
    // Must come before the shift below, since `i` equals the field count here and may be 64.
    if (i == shape.count) return shape.unknown_field(r, key);
    // Checked before the value is read, so the first value stays in the record.
    if (seen & (std::uint64_t{1} << i)) {
      r.skip_ws();
      return fail(r.error("duplicate field `" + std::string(shape.keys[i]) + "`"));
    }
    seen |= std::uint64_t{1} << i;
    if (auto s = r.read_colon(); !s) return s;
    return shape.read_field[i](r, rec);
  });
  if (!members) return members;
  // Absent Default and Optional fields are not written and keep what the record held on entry. The
  // first missing Required field in declaration order is the one reported, unless end_map fails
  // first.
  for (std::size_t i = 0; i < shape.count; ++i) {
    if ((seen & (std::uint64_t{1} << i)) == 0 && shape.presences[i] == Presence::Required) {
      if (auto s = r.end_map(); !s) return s;
      return fail(r.error("missing field `" + std::string(shape.keys[i]) + "`"));
    }
  }
  if (auto s = r.end_map(); !s) return s;
  r.leave();
  return {};
}

}  // namespace detail

void set_member(JsonValue& obj, std::string_view key, JsonValue v) {
  obj[std::string(key)] = std::move(v);
}

JsonValue f64_to_value(double v) {
  if (!std::isfinite(v)) return JsonValue(nullptr);
  return JsonValue(v);
}

}  // namespace kf::json
