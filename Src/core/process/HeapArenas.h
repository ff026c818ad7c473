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

}  // namespace ywCore
