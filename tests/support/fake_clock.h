// A clock for tests: it stands still until the test sets or advances it.
// Thread-safety: none; set it up before handing it to the code under test.
#pragma once

#include <chrono>

#include "platform/clock.h"

namespace kf::test {

class FakeClock final : public platform::Clock {
 public:
  using UtcTime = std::chrono::system_clock::time_point;
  using MonotonicTime = std::chrono::steady_clock::time_point;

  // Starts at the Unix epoch (UTC) and at the steady clock's zero.
  FakeClock() = default;
  explicit FakeClock(UtcTime utc) : utc_(utc) {}

  UtcTime utc_now() override { return utc_; }
  MonotonicTime monotonic_now() override { return monotonic_; }

  void set_utc(UtcTime t) { utc_ = t; }
  void set_monotonic(MonotonicTime t) { monotonic_ = t; }

  // Moves both clocks forward by `d`.
  template <class Rep, class Period>
  void advance(std::chrono::duration<Rep, Period> d) {
    utc_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
    monotonic_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
  }

 private:
  UtcTime utc_{};
  MonotonicTime monotonic_{};
};

}  // namespace kf::test
