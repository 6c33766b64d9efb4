// The clock as an injectable service, so code that stamps or times things
// can be tested with a fake (tests/support/fake_clock.h).
// Thread-safety: the system clock may be used from any thread; a fake is as
// safe as its own documentation says.
#pragma once

#include <chrono>

namespace kf::platform {

struct Clock {
  virtual ~Clock() = default;
  // Wall-clock time in UTC, for timestamps that are written out.
  virtual std::chrono::system_clock::time_point utc_now() = 0;
  // A clock that never goes backwards, for measuring durations.
  virtual std::chrono::steady_clock::time_point monotonic_now() = 0;
};

// The real clock of the machine; one instance for the whole process.
Clock& system_clock();

}  // namespace kf::platform
