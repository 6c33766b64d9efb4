#include "platform/memory.h"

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

#if defined(__GLIBC__)
namespace {

bool allocator_tuned_by_environment() {
  for (const char* name : {"MALLOC_ARENA_MAX", "MALLOC_MMAP_THRESHOLD_", "GLIBC_TUNABLES"}) {
    if (get_env(name)) return true;
  }
  return false;
}

}  // namespace
#endif

void configure_allocator(int max_arenas) {
#if defined(__GLIBC__)
  if (allocator_tuned_by_environment()) return;
  constexpr int kOwnMappingBytes = 4 * 1024 * 1024;
  constexpr int kTrimBytes = 64 * 1024 * 1024;
  mallopt(M_MMAP_THRESHOLD, kOwnMappingBytes);
  mallopt(M_TRIM_THRESHOLD, kTrimBytes);
  if (max_arenas > 0) mallopt(M_ARENA_MAX, max_arenas);
#else
  (void)max_arenas;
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
