#include "core/process/HeapArenas.h"

#include <malloc.h>

#include <cstdlib>

namespace ywCore {

void LimitHeapArenas() noexcept {
    if (std::getenv("MALLOC_ARENA_MAX") != nullptr || std::getenv("GLIBC_TUNABLES") != nullptr) {
        return;
    }
    mallopt(M_ARENA_MAX, 2);
}

}  // namespace ywCore
