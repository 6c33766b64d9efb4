/*
 * Backs the Clock interface with the standard library's clocks and hands out one shared instance
 * that holds no state.
 */
#include "platform/clock.h"

namespace kf::platform {
namespace {

struct SystemClock final : Clock {
  std::chrono::system_clock::time_point utc_now() override {
    return std::chrono::system_clock::now();
  }
  std::chrono::steady_clock::time_point monotonic_now() override {
    return std::chrono::steady_clock::now();
  }
};

}  // namespace

Clock& system_clock() {
  // Built on the first call; the language makes that initialization thread-safe.
  static SystemClock clock;
  return clock;
}

}  // namespace kf::platform
