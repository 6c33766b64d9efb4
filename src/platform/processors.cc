/*
 * Sizes the machine for work sharing from the affinity mask and sysconf, with a fallback for each
 * answer the system withholds.
 */
#include "platform/processors.h"

#include <sched.h>
#include <unistd.h>

#include <thread>

namespace kf::platform {

std::size_t usable_processor_count() {
#if defined(__linux__)
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<std::size_t>(n);
  }
#endif
  const unsigned n = std::thread::hardware_concurrency();
  // hardware_concurrency may return 0 when the count is unknown.
  return n == 0 ? 1 : n;
}

std::uint64_t physical_memory_bytes() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page_size = sysconf(_SC_PAGESIZE);
  // sysconf reports failure as -1, which would turn huge when cast to unsigned.
  if (pages <= 0 || page_size <= 0) return 0;
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
}

}  // namespace kf::platform
