// A strict reader of RFC 3339 date-times (section 5.6 "date-time"): full
// date, "T", time with seconds and an optional fraction, then "Z" or a
// numeric offset. Used where a stored time stamp must be checked, such as the
// created_at of a run receipt.
// Thread-safety: pure function.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/error.h"

namespace kf {

// The fields of one date-time as written (no conversion to UTC).
struct Rfc3339DateTime {
  int year = 0;
  int month = 0;
  int day = 0;
  int hour = 0;
  int minute = 0;
  // 60 is a leap second.
  int second = 0;
  // The fraction of the second, cut to nanoseconds.
  std::uint32_t nanos = 0;
  // The offset from UTC in minutes; "Z" is 0.
  int offset_minutes = 0;

  friend bool operator==(const Rfc3339DateTime&, const Rfc3339DateTime&) = default;
};

// Reads exactly one date-time filling the whole text. The letters T and Z may
// be in either case, as the grammar's literals are; nothing else is lenient
// (no blank for T, no missing seconds, no offset without a colon). Fails
// with one of the reasons "premature end of input" (the text stops early),
// "input contains invalid characters" (a byte that does not fit the
// grammar), "input is out of range" (a field value outside its range, such
// as month 13, April 31 or February 29 of a common year) or "trailing input"
// (bytes after the offset).
Result<Rfc3339DateTime> parse_rfc3339(std::string_view text);

}  // namespace kf
