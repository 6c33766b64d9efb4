// Unicode case mapping and character classes shared by the metrics and the
// similarity services, so that every measure lower-cases and classifies
// characters the same way. Backed by ICU (kept out of this header).
//
// Invalid UTF-8 never fails: lower_case copies bytes that do not start a
// well-formed sequence unchanged, and the class tests are false for U+FFFD,
// which is what text::next_scalar yields for such a byte.
// Thread-safety: pure functions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kf::text {

// The full Unicode lower-case mapping of each character of `s`, with no
// language-specific rules and with the Greek final-sigma rule ("ΟΔΟΣ" ->
// "οδος"). One character may become several ("İ" -> "i̇"). ASCII text takes a
// fast path with the same result.
std::string lower_case(std::string_view s);

// ASCII lower-casing: only A to Z change.
std::string ascii_lower_case(std::string_view s);

// Whether every byte of `s` is below 0x80. On such text lower_case is
// ascii_lower_case, one byte for one, so offsets carry over.
bool is_ascii(std::string_view s);

// ascii_lower_case(s) into `out` (replacing its contents), so that a caller
// in a loop can reuse one buffer.
void ascii_lower_case_into(std::string_view s, std::string& out);

// ascii_lower_case(s) appended to `out`.
void append_ascii_lower_case(std::string& out, std::string_view s);

// Whether `ch` is ASCII white space: space, tab, line feed, vertical tab,
// form feed or carriage return (the C locale's isspace, without the locale).
constexpr bool is_ascii_space(char ch) { return ch == ' ' || (ch >= '\t' && ch <= '\r'); }

// ASCII lower-casing of one byte.
constexpr char ascii_lower(char ch) {
  return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch;
}

// Whether `a` and `b` are equal but for the case of ASCII letters.
constexpr bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

// The Unicode Alphabetic property (ASCII: A-Z and a-z only).
bool is_alphabetic(char32_t c);

// The general categories Nd, Nl and No (ASCII: 0-9 only).
bool is_numeric(char32_t c);

// is_alphabetic(c) or is_numeric(c).
bool is_alphanumeric(char32_t c);

}  // namespace kf::text
