#include "core/process/HeapArenas.h"

#include <malloc.h>

#include <cstdlib>
#include <cstring>

namespace ywCore {

void LimitHeapArenas() noexcept {
    const char* tunables = std::getenv("GLIBC_TUNABLES");
    if (std::getenv("MALLOC_ARENA_MAX") != nullptr ||
        (tunables != nullptr && std::strstr(tunables, "glibc.malloc.arena_max") != nullptr)) {
        return;
    }
    mallopt(M_ARENA_MAX, 2);
}

void MapLargeBlocksAlone() noexcept {
    const char* tunables = std::getenv("GLIBC_TUNABLES");
    if (std::getenv("MALLOC_MMAP_THRESHOLD_") != nullptr ||
        (tunables != nullptr && std::strstr(tunables, "glibc.malloc.mmap_threshold") != nullptr)) {
        return;
    }
    mallopt(M_MMAP_THRESHOLD, static_cast<int>(kLargeBlockBytes));
}

}  // namespace ywCore
