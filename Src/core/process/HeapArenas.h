#pragma once
// The allocator's arenas: glibc gives threads that allocate at the same time
// arenas of their own, up to eight per processor, and each keeps the memory
// its threads freed. The programs' threads mostly wait; two arenas serve
// them without contention worth the memory.

namespace ywCore {

// mallopt(M_ARENA_MAX, 2), called first in main before threads start. An
// operator's own choice (MALLOC_ARENA_MAX, or glibc.malloc.arena_max in
// GLIBC_TUNABLES) is left as it is.
void LimitHeapArenas() noexcept;

// Blocks of 1 MiB and more come straight from the system and go back to it
// when freed: mallopt(M_MMAP_THRESHOLD, kLargeBlockBytes), called with
// LimitHeapArenas. glibc's own threshold rises to the size of each large
// block freed (up to 32 MiB), after which the copies a large message passes
// through stay in the heap once freed and add up in the resident size
// instead of going back. An operator's own choice (MALLOC_MMAP_THRESHOLD_,
// or glibc.malloc.mmap_threshold in GLIBC_TUNABLES) is left as it is.
constexpr unsigned long kLargeBlockBytes = 1024ul * 1024;
void MapLargeBlocksAlone() noexcept;

}  // namespace ywCore
