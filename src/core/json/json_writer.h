// JSON text writers: compact (no whitespace) and pretty (two-space indentation,
// no final line break). Everything appends to one growing buffer; numbers are
// formatted in a small stack buffer and copied in.
//
// Number layout of every JSON number the program writes: integers in decimal;
// a finite double in its shortest round-trip digits laid out as 1.0, 12.34,
// 0.00001, 1e16, 1.5e-7 (no plus sign in exponents); a non-finite double as
// null. Strings escape only '"', '\\' and the control characters.
// Thread-safety: functions over caller-owned buffers; the one state is the
// calling thread's count of non-finite doubles written (non_finite_written).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json/json_value.h"

namespace kf::json {

// Takes the text written so far when a streamed text is handed on in pieces.
using TextSink = std::function<void(std::string_view text)>;

// Where a value is written: the buffer, the layout and, for pretty text, the
// nesting level of the value (its closing bracket stands at this level).
// With a sink, a long array hands the buffer's text to the sink and clears the
// buffer whenever it holds kFlushBytes or more after an element, so a large
// text need not be held whole; the pieces in order are the text the writer
// would have built. Whoever writes with a sink hands the buffer's remaining
// text on at the end.
struct Out {
  std::string& buf;
  bool pretty = false;
  int level = 0;
  const TextSink* sink = nullptr;

  Out nested() const { return Out{buf, pretty, level + 1, sink}; }
};

inline constexpr std::size_t kFlushBytes = std::size_t{1} << 20;

void append_u64(std::string& out, std::uint64_t v);
void append_i64(std::string& out, std::int64_t v);
// A finite double in the layout above; a non-finite one as null.
void append_f64(std::string& out, double v);
// How many non-finite doubles this thread has written as null so far: a
// text written while it stayed the same reads back as the values it was
// written from (what the store relies on to keep a row's figures without
// decoding its text).
std::uint64_t non_finite_written();
// The text between double quotes, escaped.
void append_escaped(std::string& out, std::string_view s);
// How many characters append_escaped(s) writes, the quotes included, without
// writing them.
std::size_t escaped_scalar_count(std::string_view s);
// An object member's start in the compact layout: the comma when
// `separator`, the escaped key and the colon.
void append_compact_key(std::string& out, std::string_view key, bool separator);
// A line break and the indentation of `level` (pretty layout only).
void append_newline_indent(std::string& out, int level);
// A pretty member's start in one step: the comma when `separator`, the line
// break and indentation of `level`, `quoted_key_colon` (`"k":`) and a blank.
void append_pretty_key(std::string& out, bool separator, int level,
                       std::string_view quoted_key_colon);

// Writes a value tree; objects list their keys in ascending byte order.
void write_value(Out out, const JsonValue& v);
std::string to_compact_text(const JsonValue& v);
std::string to_pretty_text(const JsonValue& v);

// A long array (a trace's steps) would make the buffer grow, copy and touch
// fresh memory many times; after its first kSizeSample elements, write_array
// reserves room for the rest at once, estimated from their average size with
// some slack (capacity that is never written costs no memory).
inline constexpr std::size_t kSizeSample = 64;
// Reserves room for `total - done` more elements like the `done` ones written
// since `start`.
void reserve_for_rest(std::string& buf, std::size_t start, std::size_t done, std::size_t total);

// Writes an array: `each(Out, element)` is called for each element, with the
// separators and (pretty) line breaks around it. Empty ranges give [].
template <class Range, class Fn>
void write_array(Out out, const Range& range, Fn&& each) {
  out.buf.push_back('[');
  const std::size_t start = out.buf.size();
  const std::size_t total = std::size(range);
  std::size_t done = 0;
  for (const auto& elem : range) {
    if (done != 0) out.buf.push_back(',');
    if (out.sink != nullptr) {
      if (out.buf.size() >= kFlushBytes) {
        (*out.sink)(out.buf);
        out.buf.clear();
      }
    } else if (done == kSizeSample && total >= 4 * kSizeSample) {
      reserve_for_rest(out.buf, start, done, total);
    }
    ++done;
    if (out.pretty) append_newline_indent(out.buf, out.level + 1);
    each(out.nested(), elem);
  }
  if (done != 0 && out.pretty) append_newline_indent(out.buf, out.level);
  out.buf.push_back(']');
}

// Writes the members of one object: open with begin(), then key() before each
// value, then end(). Gives the separators and the pretty layout.
class ObjectWriter {
 public:
  explicit ObjectWriter(Out out) : out_(out) { out_.buf.push_back('{'); }
  // Writes the separator, the escaped key and the colon; returns where the
  // value goes.
  Out key(std::string_view k) {
    if (out_.pretty) {
      if (!first_) out_.buf.push_back(',');
      append_newline_indent(out_.buf, out_.level + 1);
      append_escaped(out_.buf, k);
      out_.buf.append(": ");
    } else {
      append_compact_key(out_.buf, k, !first_);
    }
    first_ = false;
    return out_.nested();
  }
  // The same for a key that needs no escaping, given as the text `,"k":`
  // (separator, quoted key, colon), so a compact member costs one append.
  Out key_text(std::string_view separator_key_colon) {
    const std::string_view key_colon = separator_key_colon.substr(1);
    if (out_.pretty) {
      append_pretty_key(out_.buf, !first_, out_.level + 1, key_colon);
    } else {
      out_.buf.append(first_ ? key_colon : separator_key_colon);
    }
    first_ = false;
    return out_.nested();
  }
  void end() {
    if (!first_ && out_.pretty) append_newline_indent(out_.buf, out_.level);
    out_.buf.push_back('}');
  }
  Out out() const { return out_; }

 private:
  Out out_;
  bool first_ = true;
};

// Shared field writers: each writes the separator, the key and the value
// through `w`, in the writer's layout.
void write_json_u32_field(ObjectWriter& w, std::string_view key, std::uint32_t v);
void write_json_f64_field(ObjectWriter& w, std::string_view key, double v);
void write_json_string_field(ObjectWriter& w, std::string_view key, std::string_view v);
void write_json_opt_f64_field(ObjectWriter& w, std::string_view key,
                              const std::optional<double>& v);
void write_json_u32_list_field(ObjectWriter& w, std::string_view key,
                               const std::vector<std::uint32_t>& v);
void write_json_u32_pair_list_field(ObjectWriter& w, std::string_view key,
                                    const std::vector<std::pair<std::uint32_t, std::uint32_t>>& v);
void write_json_text_count_list_field(ObjectWriter& w, std::string_view key,
                                      const std::vector<std::pair<std::string, std::uint32_t>>& v);

}  // namespace kf::json
