// Returning the memory allocator's free pages to the operating system.
// Thread-safety: callable from any thread; it briefly locks each of the
// allocator's arenas in turn.
#pragma once

namespace kf::platform {

// Hands the pages that the allocator holds free back to the system (glibc's
// malloc_trim), so that memory a large job has freed in scattered pieces no
// longer counts as resident while a later stage allocates afresh. Does
// nothing where the C library offers no such call.
void release_free_memory();

}  // namespace kf::platform
