// Records declared once. A record type R specialises RecordTraits<R> with its
// name and its fields in declaration order (key, member, presence, omission
// rule), usually through KF_JSON_RECORD (below); its object and array readers,
// compact and pretty writers and value tree all follow from that one
// declaration. Enumerations specialise EnumTraits<E> with their JSON texts in
// variant order (KF_JSON_ENUM).
//
// Reading rules: keys match exactly; unknown keys are skipped with their value
// (no nesting limit); a repeated field fails with "duplicate field `k`"; an
// absent field takes its default (Default), none (Optional) or fails with
// "missing field `k`" (Required). The array form lists values in declaration
// order and may leave off trailing Default fields only.
//
// Build cost: the reading loop is one function for all records (each record
// adds a table and one reader per field), and a record declared with
// KF_JSON_RECORD_MEMBERS is instantiated only in its own unit; a record that
// nests it calls its members.
// Thread-safety: stateless templates.
#pragma once

#include <algorithm>
#include <array>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/json/json_reader.h"
#include "core/json/json_text.h"
#include "core/json/json_value.h"
#include "core/json/json_writer.h"
#include "core/text/optional_text.h"
#include "platform/error.h"

namespace kf::json {

// ---------------------------------------------------------------------------
// Declarations

template <class E>
struct EnumTraits;  // static constexpr std::array<std::string_view, N> texts;

template <class R>
struct RecordTraits;  // static constexpr std::string_view name; static constexpr auto fields;

template <class T, class = void>
struct is_enum_decl : std::false_type {};
template <class T>
struct is_enum_decl<T, std::void_t<decltype(EnumTraits<T>::texts)>> : std::true_type {};

template <class T, class = void>
struct is_record_decl : std::false_type {};
template <class T>
struct is_record_decl<T, std::void_t<decltype(RecordTraits<T>::fields)>> : std::true_type {};

enum class Presence : std::uint8_t { Required, Default, Optional };
// Which values the writers leave out together with their key.
enum class Omit : std::uint8_t { Never, WhenAbsent, WhenEmpty, WhenFalse, WhenZero };

template <class T, class = void>
struct Codec;

// `C` reads, writes and converts the member; a field can name its own codec
// where its JSON form differs from the member type's usual one.
template <class R, class M, class C = Codec<M>>
struct Field {
  using record_type = R;
  using member_type = M;
  using codec = C;
  std::string_view key;
  M R::*member;
  Presence presence;
  Omit omit;
};

template <class R, class M>
constexpr Field<R, M> required(std::string_view key, M R::*m, Omit omit = Omit::Never) {
  return {key, m, Presence::Required, omit};
}
template <class R, class M>
constexpr Field<R, M> defaulted(std::string_view key, M R::*m, Omit omit = Omit::Never) {
  return {key, m, Presence::Default, omit};
}
// The same field with its own codec: with_codec<MyCodec>(required("k", &R::m)).
template <class C, class R, class M>
constexpr Field<R, M, C> with_codec(Field<R, M> f) {
  return {f.key, f.member, f.presence, f.omit};
}

template <class R, class M>
constexpr Field<R, M> optional(std::string_view key, M R::*m, Omit omit = Omit::Never) {
  return {key, m, Presence::Optional, omit};
}

// The last part of a qualified name: "hosts::StatusFile" gives "StatusFile".
constexpr std::string_view unqualified_name(std::string_view name) {
  const std::size_t colons = name.rfind("::");
  return colons == std::string_view::npos ? name : name.substr(colons + 2);
}

// ---------------------------------------------------------------------------
// Enumerations

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string expected_alternatives(const std::string_view* texts, std::size_t n);
std::string unknown_variant_message(std::string_view text, const std::string_view* texts,
                                    std::size_t n);

template <class E>
constexpr std::string_view enum_text(E e) {
  return EnumTraits<E>::texts[static_cast<std::size_t>(e)];
}

// The variant whose JSON text is exactly `text`, or none.
template <class E>
std::optional<E> enum_from_text(std::string_view text) {
  const auto& texts = EnumTraits<E>::texts;
  for (std::size_t i = 0; i < texts.size(); ++i)
    if (texts[i] == text) return static_cast<E>(i);
  return std::nullopt;
}

// Reads the variant identifier (a string) and matches it.
template <class E>
Result<E> read_variant_identifier(Reader& r) {
  auto text = r.read_string("variant identifier");
  if (!text) return fail(text.error());
  if (auto e = enum_from_text<E>(*text)) return *e;
  const auto& texts = EnumTraits<E>::texts;
  return fail(r.error(unknown_variant_message(*text, texts.data(), texts.size())));
}

// Reads one variant from a string or from a one-key object whose value is null.
template <class E>
Result<E> read_enum(Reader& r) {
  auto c = r.skip_ws();
  if (!c) return fail(r.peek_error("EOF while parsing a value"));
  if (*c == '"') return read_variant_identifier<E>(r);
  if (*c != '{') return fail(r.peek_error("expected value"));
  if (auto s = r.enter(); !s) return fail(s.error());
  r.eat();
  auto e = read_variant_identifier<E>(r);
  if (!e) return e;
  if (auto s = r.read_colon(); !s) return fail(s.error());
  if (auto s = r.read_unit(); !s) return fail(s.error());
  auto d = r.skip_ws();
  if (!d) return fail(r.error("EOF while parsing an object"));
  if (*d != '}') return fail(r.error("expected value"));
  r.eat();
  r.leave();
  return e;
}

// ---------------------------------------------------------------------------
// Codecs: how each member type is read, written and turned into a value tree.

template <>
struct Codec<bool> {
  static Status read(Reader& r, bool& v) {
    auto x = r.read_bool();
    if (!x) return fail(x.error());
    v = *x;
    return {};
  }
  static void write(Out o, bool v) { o.buf += v ? "true" : "false"; }
  static JsonValue to_value(bool v) { return JsonValue(v); }
};

template <>
struct Codec<std::uint32_t> {
  static Status read(Reader& r, std::uint32_t& v) {
    auto x = r.read_u32();
    if (!x) return fail(x.error());
    v = *x;
    return {};
  }
  static void write(Out o, std::uint32_t v) { append_u64(o.buf, v); }
  static JsonValue to_value(std::uint32_t v) { return JsonValue(static_cast<std::uint64_t>(v)); }
};

template <>
struct Codec<std::uint64_t> {
  static Status read(Reader& r, std::uint64_t& v) {
    auto x = r.read_u64();
    if (!x) return fail(x.error());
    v = *x;
    return {};
  }
  static void write(Out o, std::uint64_t v) { append_u64(o.buf, v); }
  static JsonValue to_value(std::uint64_t v) { return JsonValue(v); }
};

// A finite double becomes a float node; NaN and the infinities become null.
JsonValue f64_to_value(double v);

template <>
struct Codec<double> {
  static Status read(Reader& r, double& v) {
    auto x = r.read_f64();
    if (!x) return fail(x.error());
    v = *x;
    return {};
  }
  static void write(Out o, double v) { append_f64(o.buf, v); }
  static JsonValue to_value(double v) { return f64_to_value(v); }
};

template <>
struct Codec<std::string> {
  static Status read(Reader& r, std::string& v) { return r.read_string_into(v); }
  static void write(Out o, const std::string& v) { append_escaped(o.buf, v); }
  static JsonValue to_value(const std::string& v) { return JsonValue(v); }
};

// Any JSON value, kept as a value tree.
template <>
struct Codec<JsonValue> {
  static Status read(Reader& r, JsonValue& v) { return r.read_any_into(v); }
  static void write(Out o, const JsonValue& v) { write_value(o, v); }
  static JsonValue to_value(const JsonValue& v) { return v; }
};

// Any JSON value, kept as its compact text: read straight into that text;
// the compact writer appends it and the pretty writer lays out the parsed
// value, so both write what the value tree would.
template <>
struct Codec<JsonText> {
  static Status read(Reader& r, JsonText& v);
  static void write(Out o, const JsonText& v) {
    if (o.pretty) {
      write_value(o, v.value());
    } else {
      o.buf += v.compact();
    }
  }
  static JsonValue to_value(const JsonText& v) { return v.value(); }
};

template <class T>
struct Codec<std::optional<T>> {
  static Status read(Reader& r, std::optional<T>& v) {
    auto is_null = r.read_null_if_present();
    if (!is_null) return fail(is_null.error());
    if (*is_null) {
      v.reset();
      return {};
    }
    // Read in place; on failure v holds a partial value, like every reader.
    return Codec<T>::read(r, v.emplace());
  }
  static void write(Out o, const std::optional<T>& v) {
    if (v) {
      Codec<T>::write(o, *v);
    } else {
      o.buf += "null";
    }
  }
  static JsonValue to_value(const std::optional<T>& v) {
    return v ? Codec<T>::to_value(*v) : JsonValue(nullptr);
  }
};

// The compact optional text reads and writes as std::optional<std::string>:
// null is absent.
template <>
struct Codec<OptionalText> {
  static Status read(Reader& r, OptionalText& v) {
    auto is_null = r.read_null_if_present();
    if (!is_null) return fail(is_null.error());
    if (*is_null) {
      v.reset();
      return {};
    }
    return r.read_string_into(v.emplace());
  }
  static void write(Out o, const OptionalText& v) {
    if (v) {
      append_escaped(o.buf, *v);
    } else {
      o.buf += "null";
    }
  }
  static JsonValue to_value(const OptionalText& v) {
    return v ? JsonValue(*v) : JsonValue(nullptr);
  }
};

// Reads "[" elements "]" calling `each` after the reader is placed at an element.
template <class Fn>
Status read_seq(Reader& r, std::string_view expected, Fn&& each) {
  auto c = r.skip_ws();
  if (!c) return fail(r.peek_error("EOF while parsing a value"));
  if (*c != '[') return fail(r.invalid_type_here(expected));
  if (auto s = r.enter(); !s) return s;
  r.eat();
  bool first = true;
  for (;;) {
    auto more = r.next_element(first);
    if (!more) return fail(more.error());
    if (!*more) break;
    if (auto s = each(); !s) return s;
  }
  if (auto s = r.end_seq(); !s) return s;
  r.leave();
  return {};
}

// Reads "{" key ":" value ... "}" calling `each(key)` with the reader placed
// after the colon.
template <class Fn>
Status read_map(Reader& r, std::string_view expected, Fn&& each) {
  auto c = r.skip_ws();
  if (!c) return fail(r.peek_error("EOF while parsing a value"));
  if (*c != '{') return fail(r.invalid_type_here(expected));
  Status members = r.each_key([&](std::string_view key) -> Status {
    std::string k(key);
    if (auto s = r.read_colon(); !s) return s;
    return each(std::move(k));
  });
  if (!members) return members;
  if (auto s = r.end_map(); !s) return s;
  r.leave();
  return {};
}

template <class T>
struct Codec<std::vector<T>> {
  static Status read(Reader& r, std::vector<T>& v) {
    v.clear();
    const std::size_t start = r.index();
    Status s = read_seq(r, "a sequence", [&]() -> Status {
      if (v.size() == v.capacity() && v.size() >= kGrowthSample) grow(r, v, start);
      v.emplace_back();
      return Codec<T>::read(r, v.back());
    });
    if (s) shrink_long(v);
    return s;
  }
  static void write(Out o, const std::vector<T>& v) {
    write_array(o, v, [](Out e, const T& x) { Codec<T>::write(e, x); });
  }
  static JsonValue to_value(const std::vector<T>& v) {
    JsonValue arr = JsonValue::array();
    for (const auto& x : v) arr.push_back(Codec<T>::to_value(x));
    return arr;
  }

 private:
  // A long list (a trace's steps) would be moved element by element at every
  // doubling. When a full list has kGrowthSample elements or more, it grows to
  // the count its text so far predicts for the rest of the text (an eighth
  // more), at least doubling and at most sixteenfold, so a wrong guess costs
  // little.
  static constexpr std::size_t kGrowthSample = 16;
  static void grow(const Reader& r, std::vector<T>& v, std::size_t start) {
    const std::size_t n = v.size();
    const std::size_t per_element = (r.index() - start) / n + 1;
    const std::size_t predicted = n + (r.text_size() - r.index()) / per_element;
    v.reserve(std::clamp(predicted + predicted / 8, 2 * n, 16 * n));
  }
  // A long list read whole keeps its predicted slack (an eighth, or more when
  // the guess was short); when that is a sizeable block, the list moves once
  // into an exact one. A list of 4 MiB or more is not moved: such a block is
  // mapped on its own (platform/memory.h), and the pages of its slack, which
  // nothing writes, never become resident, while the move would hold both
  // lists at once and touch every page of the new one.
  static constexpr std::size_t kShrinkBytes = 64 * 1024;
  static constexpr std::size_t kOwnMappingBytes = std::size_t{4} << 20;
  static void shrink_long(std::vector<T>& v) {
    const std::size_t unused = v.capacity() - v.size();
    if (v.capacity() * sizeof(T) >= kOwnMappingBytes) return;
    if (unused > v.size() / 16 && unused * sizeof(T) >= kShrinkBytes) v.shrink_to_fit();
  }
};

// A pair travels as a two-element array.
template <class A, class B>
struct Codec<std::pair<A, B>> {
  static Status read(Reader& r, std::pair<A, B>& v) {
    auto c = r.skip_ws();
    if (!c) return fail(r.peek_error("EOF while parsing a value"));
    if (*c != '[') return fail(r.invalid_type_here("a tuple of size 2"));
    if (auto s = r.enter(); !s) return s;
    r.eat();
    bool first = true;
    for (int i = 0; i < 2; ++i) {
      auto more = r.next_element(first);
      if (!more) return fail(more.error());
      if (!*more) {
        if (auto s = r.end_seq(); !s) return s;
        return fail(
            r.error("invalid length " + std::to_string(i) + ", expected a tuple of size 2"));
      }
      Status s = i == 0 ? Codec<A>::read(r, v.first) : Codec<B>::read(r, v.second);
      if (!s) return s;
    }
    if (auto s = r.end_seq(); !s) return s;
    r.leave();
    return {};
  }
  static void write(Out o, const std::pair<A, B>& v) {
    o.buf.push_back('[');
    if (o.pretty) append_newline_indent(o.buf, o.level + 1);
    Codec<A>::write(o.nested(), v.first);
    o.buf.push_back(',');
    if (o.pretty) append_newline_indent(o.buf, o.level + 1);
    Codec<B>::write(o.nested(), v.second);
    if (o.pretty) append_newline_indent(o.buf, o.level);
    o.buf.push_back(']');
  }
  static JsonValue to_value(const std::pair<A, B>& v) {
    return JsonValue::array({Codec<A>::to_value(v.first), Codec<B>::to_value(v.second)});
  }
};

// Maps from text: ordered (std::map) in ascending byte order of the key, a
// repeated key keeping the later value.
template <class V, class Cmp>
struct Codec<std::map<std::string, V, Cmp>> {
  using Map = std::map<std::string, V, Cmp>;
  static Status read(Reader& r, Map& m) {
    m.clear();
    return read_map(r, "a map", [&](std::string key) -> Status {
      V value{};
      if (auto s = Codec<V>::read(r, value); !s) return s;
      m.insert_or_assign(std::move(key), std::move(value));
      return {};
    });
  }
  static void write(Out o, const Map& m) {
    ObjectWriter w(o);
    for (const auto& [k, v] : m) Codec<V>::write(w.key(k), v);
    w.end();
  }
  static JsonValue to_value(const Map& m) {
    JsonValue obj = JsonValue::object();
    for (const auto& [k, v] : m) obj[k] = Codec<V>::to_value(v);
    return obj;
  }
};

template <class E>
struct Codec<E, std::enable_if_t<is_enum_decl<E>::value>> {
  static Status read(Reader& r, E& v) {
    auto x = read_enum<E>(r);
    if (!x) return fail(x.error());
    v = *x;
    return {};
  }
  static void write(Out o, E v) { append_escaped(o.buf, enum_text(v)); }
  static JsonValue to_value(E v) { return JsonValue(std::string(enum_text(v))); }
};

// ---------------------------------------------------------------------------
// Records

// "struct Name": what a record's reader expected where another kind of value
// stands.
std::string record_expected_text(std::string_view name);

template <class R>
std::string record_expected() {
  return record_expected_text(RecordTraits<R>::name);
}

template <class F>
bool omitted(const F& f, const typename F::member_type& v) {
  using M = typename F::member_type;
  switch (f.omit) {
    case Omit::Never:
      return false;
    case Omit::WhenAbsent:
      if constexpr (requires { v.has_value(); }) return !v.has_value();
      return false;
    case Omit::WhenEmpty:
      if constexpr (requires { v.empty(); }) return v.empty();
      return false;
    case Omit::WhenFalse:
      if constexpr (std::is_same_v<M, bool>) return !v;
      return false;
    case Omit::WhenZero:
      if constexpr (std::is_arithmetic_v<M>) return v == M{};
      return false;
  }
  return false;
}

namespace detail {

// The text `,"key":` of field I, built at compile time, for keys that need no
// escaping (all but odd ones, which take ObjectWriter::key).
template <class R, std::size_t I>
struct FieldKeyText {
  static constexpr std::string_view key = std::get<I>(RecordTraits<R>::fields).key;
  static constexpr bool plain = [] {
    for (char c : key) {
      if (static_cast<unsigned char>(c) < 0x20 || c == '"' || c == '\\') return false;
    }
    return true;
  }();
  static constexpr std::array<char, key.size() + 4> text = [] {
    std::array<char, key.size() + 4> t{};
    t[0] = ',';
    t[1] = '"';
    for (std::size_t i = 0; i < key.size(); ++i) t[i + 2] = key[i];
    t[key.size() + 2] = '"';
    t[key.size() + 3] = ':';
    return t;
  }();
};

template <class R, std::size_t... I>
void write_fields(ObjectWriter& w, const R& rec, std::index_sequence<I...>) {
  (
      [&] {
        const auto& f = std::get<I>(RecordTraits<R>::fields);
        const auto& v = rec.*(f.member);
        if (omitted(f, v)) return;
        using Key = FieldKeyText<R, I>;
        Out value = Key::plain ? w.key_text({Key::text.data(), Key::text.size()}) : w.key(f.key);
        std::decay_t<decltype(f)>::codec::write(value, v);
      }(),
      ...);
}

}  // namespace detail

template <class R>
void write_record(Out o, const R& rec) {
  ObjectWriter w(o);
  detail::write_fields(w, rec,
                       std::make_index_sequence<
                           std::tuple_size_v<std::decay_t<decltype(RecordTraits<R>::fields)>>>{});
  w.end();
}

// Sets member `key` of the object `obj` to `v`, replacing an earlier one.
void set_member(JsonValue& obj, std::string_view key, JsonValue v);

template <class R>
JsonValue record_to_value(const R& rec) {
  JsonValue obj = JsonValue::object();
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              const auto& v = rec.*(f.member);
              if (omitted(f, v)) return;
              set_member(obj, f.key, std::decay_t<decltype(f)>::codec::to_value(v));
            }(),
            ...);
      },
      RecordTraits<R>::fields);
  return obj;
}

template <class R>
constexpr std::size_t field_count() {
  return std::tuple_size_v<std::decay_t<decltype(RecordTraits<R>::fields)>>;
}

namespace detail {

// Whether `key` is the key of field I. The key's length is a constant here,
// so the compiler compares the bytes inline instead of calling memcmp.
template <class R, std::size_t I>
bool is_field_key(std::string_view key) {
  constexpr std::string_view k = std::get<I>(RecordTraits<R>::fields).key;
  return key.size() == k.size() && std::memcmp(key.data(), k.data(), k.size()) == 0;
}

template <class R, std::size_t... I>
std::size_t match_field(std::string_view key, std::index_sequence<I...>) {
  std::size_t found = sizeof...(I);
  (void)((is_field_key<R, I>(key) ? (found = I, true) : false) || ...);
  return found;
}

// The keys and presences of R's fields in declaration order.
template <class R>
struct FieldTable {
  static constexpr auto keys = std::apply(
      [](const auto&... f) { return std::array<std::string_view, sizeof...(f)>{f.key...}; },
      RecordTraits<R>::fields);
  static constexpr auto presences =
      std::apply([](const auto&... f) { return std::array<Presence, sizeof...(f)>{f.presence...}; },
                 RecordTraits<R>::fields);
};

}  // namespace detail

// The index of the field whose key is exactly `key` in declaration order, or
// field_count<R>() for any other key.
template <class R>
std::size_t match_field(std::string_view key) {
  return detail::match_field<R>(key, std::make_index_sequence<field_count<R>()>{});
}

template <class R>
Presence field_presence(std::size_t i) {
  return detail::FieldTable<R>::presences[i];
}

template <class R>
std::string_view field_key(std::size_t i) {
  return detail::FieldTable<R>::keys[i];
}

// "struct Name with N elements": the expected text of a short array form.
std::string record_length_text(std::string_view name, std::size_t count);

// The rules the record reader follows for R; a record kind with other rules
// (a second key name, unknown keys refused, no array form) passes its own
// rules type to read_record, derived from this one.
template <class R>
struct RecordReadRules {
  // Whether the array form (fields by position) is read.
  static constexpr bool array_form = true;
  // The index of the field `key` names, or field_count<R>() for none.
  static std::size_t match(std::string_view key) { return match_field<R>(key); }
  // An unknown key, read with its colon still to come: skipped with its value.
  static Status unknown_field(Reader& r, std::string_view /*key*/) {
    if (auto s = r.read_colon(); !s) return s;
    return r.skip_value();
  }
  // The expected text of a short array: "struct X with N elements".
  static std::string length_text() {
    return record_length_text(RecordTraits<R>::name, field_count<R>());
  }
};

namespace detail {

// What the record reader needs of one record kind and its rules. The reading
// itself (object and array forms, repeated, missing and unknown keys) is one
// function for all records; each record contributes only this table and one
// reader per field.
struct RecordShape {
  std::string_view name;
  std::size_t count;
  const std::string_view* keys;
  const Presence* presences;
  // Reads the value of field i into the record at `rec`.
  Status (*const* read_field)(Reader& r, void* rec);
  bool array_form;
  std::size_t (*match)(std::string_view key);
  Status (*unknown_field)(Reader& r, std::string_view key);
  std::string (*length_text)();
};

Status read_record_shaped(Reader& r, void* rec, const RecordShape& shape);

template <class R, std::size_t I>
Status read_field(Reader& r, void* rec) {
  const auto& f = std::get<I>(RecordTraits<R>::fields);
  return std::decay_t<decltype(f)>::codec::read(r, static_cast<R*>(rec)->*(f.member));
}

template <class R, class Seq>
struct FieldReaders;
template <class R, std::size_t... I>
struct FieldReaders<R, std::index_sequence<I...>> {
  static constexpr Status (*table[])(Reader&, void*) = {&read_field<R, I>...};
};

template <class R, class Rules>
inline constexpr RecordShape kRecordShape = {
    RecordTraits<R>::name,
    field_count<R>(),
    FieldTable<R>::keys.data(),
    FieldTable<R>::presences.data(),
    FieldReaders<R, std::make_index_sequence<field_count<R>()>>::table,
    Rules::array_form,
    &Rules::match,
    &Rules::unknown_field,
    &Rules::length_text};

}  // namespace detail

// Reads one record in object or array form.
template <class R, class Rules = RecordReadRules<R>>
Status read_record(Reader& r, R& rec) {
  static_assert(field_count<R>() <= 64, "records have at most 64 fields");
  return detail::read_record_shaped(r, &rec, detail::kRecordShape<R, Rules>);
}

// Whether R's struct declares its JSON members with KF_JSON_RECORD_MEMBERS.
// Such a record's reader, writer and value tree are instantiated once, by
// KF_JSON_RECORD_DEFINE in the record's own unit; every other unit (a record
// that nests it, a list of it, a caller) calls those members instead of
// instantiating the record's whole field tree again.
template <class R>
concept defined_out_of_line = requires(Reader& r, R& v) {
  { R::read_json_into(r, v) } -> std::same_as<Status>;
};

template <class R>
struct Codec<R, std::enable_if_t<is_record_decl<R>::value>> {
  static Status read(Reader& r, R& v) {
    if constexpr (defined_out_of_line<R>) {
      return R::read_json_into(r, v);
    } else {
      return read_record(r, v);
    }
  }
  static void write(Out o, const R& v) {
    if constexpr (defined_out_of_line<R>) {
      v.write_json_to(o);  // keeps the layout, the level and a streamed text's sink
    } else {
      write_record(o, v);
    }
  }
  static JsonValue to_value(const R& v) {
    if constexpr (defined_out_of_line<R>) {
      return v.to_json_value();
    } else {
      return record_to_value(v);
    }
  }
};

// Optional-value readers: null gives none, a value that starts with n but is
// not null fails as a literal would, anything else goes to the inner reader.
template <class T>
Result<std::optional<T>> read_json_opt(Reader& r) {
  std::optional<T> v;
  if (auto s = Codec<std::optional<T>>::read(r, v); !s) return fail(s.error());
  return v;
}
inline Result<std::optional<std::string>> read_json_opt_string(Reader& r) {
  return read_json_opt<std::string>(r);
}
inline Result<std::optional<bool>> read_json_opt_bool(Reader& r) { return read_json_opt<bool>(r); }
inline Result<std::optional<double>> read_json_opt_f64(Reader& r) {
  return read_json_opt<double>(r);
}
inline Result<std::optional<std::uint32_t>> read_json_opt_u32(Reader& r) {
  return read_json_opt<std::uint32_t>(r);
}
inline Result<std::optional<JsonValue>> read_json_any_value(Reader& r) {
  return read_json_opt<JsonValue>(r);
}

// Reads a whole text as one T: only whitespace may follow the value.
template <class T>
Result<T> from_json_text(std::string_view text) {
  Reader r(text);
  T value{};
  if (auto s = Codec<T>::read(r, value); !s) return fail(s.error());
  if (auto s = r.end_of_text(); !s) return fail(s.error());
  return value;
}

template <class T>
std::string to_json_text(const T& v) {
  std::string s;
  Codec<T>::write(Out{s}, v);
  return s;
}

template <class T>
std::string to_json_text_pretty(const T& v) {
  std::string s;
  Codec<T>::write(Out{s, true, 0}, v);
  return s;
}

}  // namespace kf::json

// Declares, inside a record's struct, the named members that forward to the
// generic templates: read_json, read_json_into (reads over the record's
// current values, as a nested field is read), from_json_text, write_json,
// write_json_pretty, write_json_to (any layout, level and sink) and
// to_json_value. KF_JSON_RECORD_DEFINE(R) in the
// record's .cc defines them once RecordTraits<R> is complete; the codecs of
// other units then call them (see defined_out_of_line).
#define KF_JSON_RECORD_MEMBERS(R)                                      \
  static ::kf::Result<R> read_json(::kf::json::Reader& r);             \
  static ::kf::Status read_json_into(::kf::json::Reader& r, R& value); \
  static ::kf::Result<R> from_json_text(std::string_view text);        \
  void write_json(std::string& out) const;                             \
  void write_json_pretty(std::string& out, int level = 0) const;       \
  void write_json_to(::kf::json::Out out) const;                       \
  ::kf::JsonValue to_json_value() const

#define KF_JSON_RECORD_DEFINE(R)                                                             \
  ::kf::Result<R> R::read_json(::kf::json::Reader& r) {                                      \
    R value{};                                                                               \
    if (auto s = read_json_into(r, value); !s) return ::kf::fail(s.error());                 \
    return value;                                                                            \
  }                                                                                          \
  ::kf::Status R::read_json_into(::kf::json::Reader& r, R& value) {                          \
    return ::kf::json::read_record(r, value);                                                \
  }                                                                                          \
  ::kf::Result<R> R::from_json_text(std::string_view text) {                                 \
    return ::kf::json::from_json_text<R>(text);                                              \
  }                                                                                          \
  void R::write_json(std::string& out) const {                                               \
    ::kf::json::write_record(::kf::json::Out{out}, *this);                                   \
  }                                                                                          \
  void R::write_json_pretty(std::string& out, int level) const {                             \
    ::kf::json::write_record(::kf::json::Out{out, true, level}, *this);                      \
  }                                                                                          \
  void R::write_json_to(::kf::json::Out out) const { ::kf::json::write_record(out, *this); } \
  ::kf::JsonValue R::to_json_value() const { return ::kf::json::record_to_value(*this); }

// Declares EnumTraits<E>, inside namespace kf::json, with the JSON texts of
// E's variants in variant order: KF_JSON_ENUM(Confidence, "high", "medium", "low").
#define KF_JSON_ENUM(E, ...)                                                      \
  template <>                                                                     \
  struct EnumTraits<E> {                                                          \
    static constexpr auto texts = std::to_array<std::string_view>({__VA_ARGS__}); \
  }

// Declares RecordTraits<R>, inside namespace kf::json, named after R's last
// name part, with the given fields in order:
//   KF_JSON_RECORD(GarStepResult, KF_REQUIRED(step_id), KF_OPTIONAL(goal_step_id));
// KF_JSON_RECORD_NAMED gives the record's name where it differs from the type's.
#define KF_JSON_RECORD(R, ...) \
  KF_JSON_RECORD_NAMED(R, ::kf::json::unqualified_name(#R), __VA_ARGS__)
#define KF_JSON_RECORD_NAMED(R, Name, ...)                       \
  template <>                                                    \
  struct RecordTraits<R> {                                       \
    using Record = R;                                            \
    static constexpr std::string_view name = Name;               \
    static constexpr auto fields = std::make_tuple(__VA_ARGS__); \
  }

// The fields of KF_JSON_RECORD: member `m` under the key "m", or under `key`
// with the _AS forms; an omission rule may follow (KF_OPTIONAL(m, Omit::WhenAbsent)).
#define KF_REQUIRED(m, ...) KF_REQUIRED_AS(#m, m __VA_OPT__(, ) __VA_ARGS__)
#define KF_DEFAULTED(m, ...) KF_DEFAULTED_AS(#m, m __VA_OPT__(, ) __VA_ARGS__)
#define KF_OPTIONAL(m, ...) KF_OPTIONAL_AS(#m, m __VA_OPT__(, ) __VA_ARGS__)
#define KF_REQUIRED_AS(key, m, ...) ::kf::json::required(key, &Record::m __VA_OPT__(, ) __VA_ARGS__)
#define KF_DEFAULTED_AS(key, m, ...) \
  ::kf::json::defaulted(key, &Record::m __VA_OPT__(, ) __VA_ARGS__)
#define KF_OPTIONAL_AS(key, m, ...) ::kf::json::optional(key, &Record::m __VA_OPT__(, ) __VA_ARGS__)
