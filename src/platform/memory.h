// Keeping the memory allocator's free pages from counting as resident.
// Thread-safety: callable from any thread; it briefly locks each of the
// allocator's arenas in turn.
#pragma once

#include <cstddef>

namespace kf::platform {

// Hands the pages that the allocator holds free back to the system (glibc's
// malloc_trim), so that memory a large job has freed in scattered pieces no
// longer counts as resident while a later stage allocates afresh. Does
// nothing where the C library offers no such call.
void release_free_memory();

// Asks the system to back the whole 2 MiB pages inside the `bytes` bytes
// at `data` with huge pages where it offers them (transparent huge pages on
// request), so that filling a long buffer that was just allocated costs a
// page fault per 2 MiB instead of one per 4 KiB: on a virtual machine a
// fault can take tens of microseconds. Only a hint; does nothing for less
// than 4 MiB or where there is no such request.
void prefer_huge_pages(void* data, std::size_t bytes);

// Readies the calling thread's heap for a job about to allocate up to
// `bytes` in many small blocks (a parsed trace): its free top is grown to
// that size in one step and prefer_huge_pages asked for it, so that filling
// it costs a page fault per 2 MiB. Pages the job never touches are never
// resident. Only under configure_allocator's own settings (whose threshold
// for blocks mapped on their own it restores), at most 30 MiB, and only a
// hint: does nothing for less than 8 MiB or where there is no such request.
void prepare_heap_top(std::size_t bytes);

// Sets the allocator up for jobs that build large lists and tables and free
// them stage by stage (an audit, a report): every block of 1 MiB or more that
// the heap's free space cannot hold is mapped on its own and goes back
// to the system when freed (glibc otherwise raises that threshold to the size
// of the largest such block freed, up to 32 MiB, so that later large blocks
// stay resident as holes in the heap; at 4 MiB a long audit's per-step lists
// of one to four MiB, grown and freed stage by stage, left holes that the
// later stages' small blocks could not fill, some 4 MiB of its peak), and
// threads share at most `max_arenas` arenas, so that what a worker thread
// frees can serve the next stage on another thread. The free top of a heap is
// handed back only once it reaches 64 MiB: handing back each few hundred
// kilobytes freed (glibc's 128 KiB default) costs a page-table flush on every
// processor running a thread of the process, which under a stream of
// requests took most of a server's time; release_free_memory hands it back
// after the large jobs. Called once at start, before any thread exists.
// Leaves the allocator as it is when the environment already tunes it
// (MALLOC_ARENA_MAX, MALLOC_MMAP_THRESHOLD_, GLIBC_TUNABLES), and where the
// C library offers no such settings.
void configure_allocator(int max_arenas);

// Maps on its own only a block of `bytes` (at most 32 MiB) or more, from now
// on, for a process that allocates and frees blocks below that size many
// times a second (a server's per-request buffers): mapping and unmapping each
// one costs a page-table flush on every processor running one of its
// threads. Only under configure_allocator's own settings, which it changes.
void map_blocks_from(std::size_t bytes);

// Lets up to `max_arenas` arenas serve the threads started from now on, for
// a job that runs that many independent workers at once (shared arenas would
// make them queue on one lock). Leaves the allocator as configure_allocator
// does when the environment tunes it, and where there is no such setting.
void allow_allocator_arenas(int max_arenas);

}  // namespace kf::platform
