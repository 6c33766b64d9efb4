// Streaming JSON text reader: one pass over a byte buffer, no value tree except
// for fields that hold any JSON value. Every failure is one error whose message
// ends with " at line L column C", where C counts the bytes of the line up to
// and including the last byte the reader had consumed (or peeked, for faults
// found by looking at the next byte).
//
// The record readers (json_record.h) are built on the primitives here.
// Thread-safety: a reader is used by one thread; it borrows the text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json/byte_scan.h"
#include "core/json/json_value.h"
#include "platform/error.h"

namespace kf::json {

// A number as the reader found it: non-negative integer, negative integer or float.
struct Number {
  enum class Kind { Unsigned, Signed, Float } kind = Kind::Unsigned;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0.0;
};

// What a value of the wrong kind was, for "invalid type: {found}" messages.
std::string describe_number(const Number& n);
// (A string of the input appears in a message by its first 200 Unicode
// scalar values, then "…" when it is longer: a message never repeats a large
// input whole.)
std::string describe_string(std::string_view s);

// The most of an input text that a message repeats.
inline constexpr std::size_t kEchoedScalars = 200;
// `s` cut after kEchoedScalars scalar values, with "…" when cut.
std::string echoed_input(std::string_view s);

// JSON with comments, as a host that strips them before parsing reads it
// (Gemini CLI's settings.json, through strip-json-comments): `text` with
// every `//` comment (up to its line break) and `/* */` comment outside
// strings replaced byte for byte by spaces, line breaks kept, so that every
// other byte keeps its offset and the reader's lines and columns are those
// of `text`. An unterminated `/*` comment runs to the end of the text.
// Trailing commas stay: such a host refuses them too. The reader itself
// reads strict JSON; this is the opt-in pass before it. With `comments`,
// appends the [begin, end) byte range of each comment, in text order.
std::string blank_json_comments(
    std::string_view text, std::vector<std::pair<std::size_t, std::size_t>>* comments = nullptr);

// Deepest nesting of arrays and objects a reading may descend into, unless
// the reader is given another limit.
inline constexpr int kMaxDepth = 127;

class Reader {
 public:
  // `max_depth` levels of arrays and objects are read; the opening bracket of
  // one level more fails with "recursion limit exceeded". A document format
  // with its own limit passes it here.
  explicit Reader(std::string_view text, int max_depth = kMaxDepth)
      : text_(text), remaining_depth_(max_depth + 1) {}

  // --- position and errors -------------------------------------------------
  std::size_t index() const { return pos_; }
  std::size_t text_size() const { return text_.size(); }
  bool at_end() const { return pos_ >= text_.size(); }
  // Error at the current position (last consumed byte).
  Error error(std::string_view message) const;
  // Error that also counts the next byte.
  Error peek_error(std::string_view message) const;

  // --- bytes -----------------------------------------------------------------
  // Skips space, tab, line feed and carriage return; returns the next byte or
  // none at the end of the text.
  std::optional<unsigned char> skip_ws() {
    while (pos_ < text_.size()) {
      unsigned char c = static_cast<unsigned char>(text_[pos_]);
      // Any byte above the space ends the run with one test (compact text).
      if (c > ' ' || (c != ' ' && c != '\n' && c != '\t' && c != '\r')) return c;
      ++pos_;
    }
    return std::nullopt;
  }
  int peek_or_eof() const {
    return pos_ < text_.size() ? static_cast<unsigned char>(text_[pos_]) : -1;
  }
  void eat() { ++pos_; }

  // --- depth -----------------------------------------------------------------
  // Enters one level of arrays/objects; fails with "recursion limit exceeded"
  // (counting the opening byte, which is not consumed).
  Status enter();
  void leave() { ++remaining_depth_; }

  // --- scalar values -----------------------------------------------------------
  // Each reads one value of its kind after optional whitespace; a value of the
  // wrong kind fails with "invalid type: {found}, expected {expected}".
  Result<std::uint32_t> read_u32();
  Result<std::uint64_t> read_u64();
  Result<double> read_f64();
  Result<bool> read_bool();
  Result<std::string> read_string(std::string_view expected = "a string");
  // The same into `out` (its buffer is reused); on failure `out` is unspecified.
  Status read_string_into(std::string& out, std::string_view expected = "a string");
  // Reads the literal null; used for the unit value of enumeration objects.
  Status read_unit();
  // True when the next value is the literal null, which is then consumed;
  // a value that starts with n but is not null fails as the reader would.
  Result<bool> read_null_if_present();

  // Reads a number (the current byte is '-' or a digit).
  Result<Number> read_number();
  // Reads a string body after its opening quote has been consumed; the result
  // view points into the text when there are no escapes, else into `scratch`.
  Result<std::string_view> read_string_body(std::string& scratch) {
    // Most strings are plain ASCII without escapes: find the closing quote
    // inline and hand out a view of the text; the rest take the full path.
    scratch.clear();
    const char* const start = text_.data() + pos_;
    const char* const end = text_.data() + text_.size();
    const char* const stop = scan::find_escape_or_high(start, end, text_.data());
    if (stop != end && *stop == '"') {
      pos_ = static_cast<std::size_t>(stop - text_.data()) + 1;
      return std::string_view(start, static_cast<std::size_t>(stop - start));
    }
    return read_string_body_from(scratch, stop);
  }

  // Reads any JSON value into a value tree (objects sorted, repeated key keeps
  // the later value), within the nesting limit.
  Result<JsonValue> read_any();
  // The same, built in place in `out` (no moves of subtrees); on failure
  // `out` holds a partial value.
  Status read_any_into(JsonValue& out);
  // Reads any JSON value as read_any_into does (the same nesting limit and
  // errors) and appends the compact text write_value gives the value it
  // would build: object keys in ascending byte order, a repeated key keeping
  // the later value, numbers and strings in the writer's layout. No value
  // tree is built; on failure `out` holds partial text.
  Status read_any_compact(std::string& out);
  // Skips one well-formed JSON value without any nesting limit and without
  // building anything.
  Status skip_value();
  // Skips one value that the whole-value read (read_any_into) accepts, when
  // it is of the common forms: containers within the nesting limit, strings
  // of valid UTF-8 with their escapes, true, false, null and
  // numbers of at most 15 digits before and after an optional point, without
  // exponent. Returns false at anything else, the position then unspecified:
  // the caller reads the value again the full way, which finds any error.
  bool skip_common_value();

  // Builds the "invalid type" error for the value at the current position,
  // consuming a scalar value to describe it (arrays and objects are not
  // consumed). `expected` names what was wanted.
  Error invalid_type_here(std::string_view expected);

  // --- containers ----------------------------------------------------------------
  // After the opening bracket/brace: the next element/key, or none at the end
  // (the closing byte is not consumed). `first` is updated.
  Result<bool> next_element(bool& first);
  // Returns the key text (view valid until the next read) or none at '}'.
  Result<std::optional<std::string_view>> next_key(bool& first, std::string& scratch);
  Status read_colon();
  // At an object's '{' (the caller has checked it): enters the object and
  // calls `each(key)` (a Status) for every member, with the reader before
  // the member's colon and the key's view valid until the next read; stops
  // at the closing '}', left for the caller's end_map and leave. The first
  // failure, the walk's or `each`'s, ends it.
  template <class Each>
  Status each_key(Each&& each) {
    if (auto s = enter(); !s) return s;
    eat();
    bool first = true;
    std::string scratch;
    for (;;) {
      auto key = next_key(first, scratch);
      if (!key) return fail(key.error());
      if (!*key) return {};
      if (auto s = each(**key); !s) return s;
    }
  }
  // Consumes the closing bracket/brace, as the end of a container.
  Status end_seq();
  Status end_map();
  // After a whole value: only whitespace may follow.
  Status end_of_text();

 private:
  Result<Number> parse_integer(bool positive);
  // The fraction and exponent of a number whose integer digits (from `start`)
  // were read into `significand` (`digits` of them, unless `overflow`);
  // `c` is the '.', 'e' or 'E' that follows them.
  Result<Number> parse_fraction(std::size_t start, bool positive, std::uint64_t significand,
                                int digits, bool overflow, int c);
  Result<Number> finish_float(std::size_t start, bool positive);
  Status parse_ident(std::string_view rest);
  Status skip_scalar_or_open(char c, char& frame);
  Status skip_member_key();
  Status parse_escape(std::string& scratch);
  Result<std::uint16_t> decode_hex_escape();
  Status skip_string();
  // After a string's opening quote: when the body is already in the form
  // the writer gives (valid UTF-8, no escapes but the short ones the writer
  // uses), appends it with its quotes as it stands, moves past it and
  // returns true; otherwise leaves the position and `out` as they were.
  bool append_written_form_string(std::string& out);
  Status skip_number();
  Status read_any_scalar(unsigned char c, JsonValue& out);

  Status read_array_into(JsonValue& out);
  Status read_object_compact(std::string& out);
  // read_string_body after the fast scan stopped at `stop` (bytes before it
  // are plain ASCII).
  Result<std::string_view> read_string_body_from(std::string& scratch, const char* stop);

  std::string_view text_;
  std::size_t pos_ = 0;
  int remaining_depth_;
  // Elements of the arrays being read by read_any, innermost last; each array
  // is allocated once at its end instead of growing element by element.
  std::vector<JsonValue> pending_;
  // The members of the objects being read by read_any_compact, innermost
  // last: each key and where its member's text starts in the output.
  struct MemberText {
    std::string key;
    std::size_t begin;
  };
  std::vector<MemberText> members_;
};

}  // namespace kf::json
