#include "core/text/case_map.h"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/text/unicode.h"

namespace kf::text {

namespace {

// ICU takes lengths as int32_t; longer runs are mapped in pieces cut at
// character boundaries.
constexpr std::size_t kMaxIcuRun = std::size_t{1} << 30;

// Lower-cases a run of well-formed UTF-8 with the root locale's full mapping.
void append_icu_lower(std::string& out, std::string_view run) {
  while (!run.empty()) {
    std::size_t len = run.size();
    if (len > kMaxIcuRun) {
      len = kMaxIcuRun;
      while (len > 0 && (static_cast<unsigned char>(run[len]) & 0xC0) == 0x80) --len;
    }
    UErrorCode status = U_ZERO_ERROR;
    icu::StringByteSink<std::string> sink(&out);
    icu::CaseMap::utf8ToLower("", 0, icu::StringPiece(run.data(), static_cast<int32_t>(len)), sink,
                              nullptr, status);
    if (U_FAILURE(status)) {
      // Only allocation can fail here; keep the text as it was rather than lose it.
      out.append(run.data(), len);
    }
    run.remove_prefix(len);
  }
}

}  // namespace

bool is_ascii(std::string_view s) { return ascii_prefix_length(s, 0) == s.size(); }

// Eight bytes at a time: a byte is an upper-case letter when its low seven
// bits reach 'A' but not past 'Z' and its top bit is clear; adding 0x3F and
// 0x25 to the low seven bits sets the top bit from 'A' on and past 'Z', with
// no carry into the next byte. Such a byte gains 0x20.
void append_ascii_lower_case(std::string& out, std::string_view s) {
  constexpr std::uint64_t kLow7 = 0x7F7F7F7F7F7F7F7Full, kTop = 0x8080808080808080ull;
  constexpr std::uint64_t kFromA = 0x3F3F3F3F3F3F3F3Full, kPastZ = 0x2525252525252525ull;
  const std::size_t at = out.size();
  const std::size_t end = at + s.size();
  // The size is returned as computed: g++ 12's library may pass the grown
  // capacity as the second argument.
  out.resize_and_overwrite(end, [&s, at, end](char* p, std::size_t) {
    char* to = p + at;
    std::size_t i = 0;
    for (; s.size() - i >= 8; i += 8) {
      std::uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      const std::uint64_t low = w & kLow7;
      const std::uint64_t upper = (low + kFromA) & ~(low + kPastZ) & ~w & kTop;
      w |= upper >> 2;
      std::memcpy(to + i, &w, 8);
    }
    for (; i < s.size(); ++i) to[i] = ascii_lower(s[i]);
    return end;
  });
}

void ascii_lower_case_into(std::string_view s, std::string& out) {
  out.clear();
  append_ascii_lower_case(out, s);
}

std::string lower_case(std::string_view s) {
  if (is_ascii(s)) return ascii_lower_case(s);
  std::string out;
  out.reserve(s.size());
  // Map each maximal well-formed run; an invalid byte is copied as it is.
  std::size_t run_start = 0, pos = 0;
  char32_t c = 0;
  while (pos < s.size()) {
    const std::size_t at = pos;
    if (next_scalar(s, pos, c)) continue;
    append_icu_lower(out, s.substr(run_start, at - run_start));
    out.push_back(s[at]);
    run_start = pos;
  }
  append_icu_lower(out, s.substr(run_start));
  return out;
}

std::string ascii_lower_case(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  append_ascii_lower_case(out, s);
  return out;
}

bool is_alphabetic(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC) != 0;
}

bool is_numeric(char32_t c) {
  if (c < 0x80) return c >= '0' && c <= '9';
  const auto type = u_charType(static_cast<UChar32>(c));
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

bool is_alphanumeric(char32_t c) { return is_alphabetic(c) || is_numeric(c); }

}  // namespace kf::text
