/*
 * Tunes glibc's malloc through mallopt and malloc_trim, and asks for huge pages through madvise;
 * where those are absent the bodies do nothing. configure_allocator has to run first, because
 * prepare_heap_top and map_blocks_from return at once until it has set allocator_configured. Both
 * of them work on the mapping threshold, whose lasting value is kept in own_mapping_bytes so that
 * a brief change can be undone.
 */
#include "platform/memory.h"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "platform/env.h"

namespace kf::platform {

void release_free_memory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

void prefer_huge_pages(void* data, std::size_t bytes) {
#if defined(MADV_HUGEPAGE)
  constexpr std::size_t kHugePage = std::size_t{2} << 20;
  if (bytes < 2 * kHugePage) return;
  const auto start = reinterpret_cast<std::uintptr_t>(data);
  // Rounds the start up and the end down to 2 MiB, so that only whole pages inside the block are
  // advised: a block from 3 MiB to 9 MiB gives 4 MiB to 8 MiB.
  const std::uintptr_t first = (start + kHugePage - 1) & ~(kHugePage - 1);
  const std::uintptr_t last = (start + bytes) & ~(kHugePage - 1);
  if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
  (void)data;
  (void)bytes;
#endif
}

#if defined(__GLIBC__)
namespace {

bool allocator_tuned_by_environment() {
  for (const char* name : {"MALLOC_ARENA_MAX", "MALLOC_MMAP_THRESHOLD_", "GLIBC_TUNABLES"}) {
    if (get_env(name)) return true;
  }
  return false;
}

constexpr int kOwnMappingBytes = 1024 * 1024;
// The threshold in force under configure_allocator's settings.
std::atomic<int> own_mapping_bytes{kOwnMappingBytes};
// Whether configure_allocator's settings hold.
std::atomic<bool> allocator_configured{false};

}  // namespace
#endif

void prepare_heap_top(std::size_t bytes) {
#if defined(__GLIBC__) && defined(MADV_HUGEPAGE)
  if (!allocator_configured.load(std::memory_order_relaxed)) return;
  // glibc takes no mapping threshold above 32 MiB.
  constexpr std::size_t kMost = std::size_t{30} << 20;
  // The cap leaves room for the 1 MiB added below: 30 + 1 = 31 MiB, still under glibc's limit.
  bytes = std::min(bytes, kMost);
  if (bytes < (std::size_t{8} << 20)) return;
  // A block this size comes from the heap only while the threshold is above
  // it; freed, it joins the heap's free top, which later blocks are cut from.
  mallopt(M_MMAP_THRESHOLD, static_cast<int>(bytes + (std::size_t{1} << 20)));
  if (void* room = std::malloc(bytes)) {
    prefer_huge_pages(room, bytes);
    std::free(room);
  }
  // Reads the stored value, not the constant, since map_blocks_from may have changed it.
  mallopt(M_MMAP_THRESHOLD, own_mapping_bytes.load(std::memory_order_relaxed));
#else
  (void)bytes;
#endif
}

void configure_allocator(int max_arenas) {
#if defined(__GLIBC__)
  if (allocator_tuned_by_environment()) return;
  constexpr int kTrimBytes = 64 * 1024 * 1024;
  // Set only past the environment check, so outside tuning also switches off the functions that
  // test this flag.
  allocator_configured.store(true, std::memory_order_relaxed);
  mallopt(M_MMAP_THRESHOLD, own_mapping_bytes.load(std::memory_order_relaxed));
  mallopt(M_TRIM_THRESHOLD, kTrimBytes);
  if (max_arenas > 0) mallopt(M_ARENA_MAX, max_arenas);
#else
  (void)max_arenas;
#endif
}

void map_blocks_from(std::size_t bytes) {
#if defined(__GLIBC__)
  if (!allocator_configured.load(std::memory_order_relaxed)) return;
  // glibc takes no mapping threshold above 32 MiB.
  const int threshold = static_cast<int>(std::min(bytes, std::size_t{32} << 20));
  own_mapping_bytes.store(threshold, std::memory_order_relaxed);
  mallopt(M_MMAP_THRESHOLD, threshold);
#else
  (void)bytes;
#endif
}

void allow_allocator_arenas(int max_arenas) {
#if defined(__GLIBC__)
  if (max_arenas <= 0 || allocator_tuned_by_environment()) return;
  mallopt(M_ARENA_MAX, max_arenas);
#else
  (void)max_arenas;
#endif
}

}  // namespace kf::platform
