#include "core/provenance/rfc3339.h"

#include <cstddef>
#include <string>

namespace kf {
namespace {

constexpr std::string_view kTooShort = "premature end of input";
constexpr std::string_view kInvalid = "input contains invalid characters";
constexpr std::string_view kOutOfRange = "input is out of range";
constexpr std::string_view kTrailing = "trailing input";

bool is_leap_year(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int days_in_month(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap_year(year) ? 29 : kDays[month - 1];
}

// Reads the grammar's pieces left to right. The first fault is kept and every
// later read does nothing, so a caller checks once where it has to branch.
class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text) {}

  // A field of exactly `width` digits (0 after a fault).
  int digits(std::size_t width) {
    int value = 0;
    for (std::size_t i = 0; i < width && ok(); ++i) {
      if (pos_ >= text_.size()) {
        reason_ = kTooShort;
      } else if (!is_digit(text_[pos_])) {
        reason_ = kInvalid;
      } else {
        value = value * 10 + (text_[pos_++] - '0');
      }
    }
    return value;
  }

  // One of the bytes of `allowed`; returns the byte found (0 after a fault).
  char one_of(std::string_view allowed) {
    if (!ok()) return 0;
    if (pos_ >= text_.size()) {
      reason_ = kTooShort;
      return 0;
    }
    const char c = text_[pos_];
    if (allowed.find(c) == std::string_view::npos) {
      reason_ = kInvalid;
      return 0;
    }
    ++pos_;
    return c;
  }

  // The fraction after a '.', cut to nanoseconds: at least one digit, all of
  // them read (digits past the ninth are dropped).
  std::uint32_t fraction() {
    (void)one_of(".");
    if (ok() && pos_ >= text_.size()) reason_ = kTooShort;
    if (ok() && !is_digit(text_[pos_])) reason_ = kInvalid;
    std::uint32_t nanos = 0;
    std::uint32_t scale = 100'000'000;
    while (ok() && pos_ < text_.size() && is_digit(text_[pos_])) {
      nanos += static_cast<std::uint32_t>(text_[pos_++] - '0') * scale;
      scale /= 10;
    }
    return nanos;
  }

  bool next_is(char c) const { return ok() && pos_ < text_.size() && text_[pos_] == c; }
  bool at_end() const { return pos_ >= text_.size(); }
  bool ok() const { return reason_.empty(); }
  std::string_view reason() const { return reason_; }

 private:
  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::string_view reason_;
};

}  // namespace

Result<Rfc3339DateTime> parse_rfc3339(std::string_view text) {
  Cursor c(text);
  Rfc3339DateTime t;
  t.year = c.digits(4);
  c.one_of("-");
  t.month = c.digits(2);
  c.one_of("-");
  t.day = c.digits(2);
  c.one_of("Tt");
  t.hour = c.digits(2);
  c.one_of(":");
  t.minute = c.digits(2);
  c.one_of(":");
  t.second = c.digits(2);
  if (c.next_is('.')) t.nanos = c.fraction();
  const char zone = c.one_of("Zz+-");
  if (zone == '+' || zone == '-') {
    const int hours = c.digits(2);
    c.one_of(":");
    const int minutes = c.digits(2);
    if (c.ok() && (hours > 23 || minutes > 59)) return fail(std::string(kOutOfRange));
    t.offset_minutes = (zone == '-' ? -1 : 1) * (hours * 60 + minutes);
  }
  if (!c.ok()) return fail(std::string(c.reason()));
  if (!c.at_end()) return fail(std::string(kTrailing));
  if (t.month < 1 || t.month > 12 || t.day < 1 || t.day > days_in_month(t.year, t.month) ||
      t.hour > 23 || t.minute > 59 || t.second > 60) {
    return fail(std::string(kOutOfRange));
  }
  return t;
}

}  // namespace kf
