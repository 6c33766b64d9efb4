// What the machine offers a job that shares work out over threads: the
// processors this process may run on and the physical memory.
// Thread-safety: callable from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kf::platform {

// The processors the process may be scheduled on (its affinity mask, so a
// run under taskset counts only the processors it was given); at least 1.
std::size_t usable_processor_count();

// The machine's physical memory in bytes; 0 when it cannot be told.
std::uint64_t physical_memory_bytes();

}  // namespace kf::platform
