#include "Agent.Service.Lib/interim/PendingCAUpdate.h"

#include "core/logging/logsite.h"

std::size_t PendingCAUpdate::Load() {
    YW_LOG_VERBOSE << "root [" << m_root << "], loading CA updates is not built yet";
    return 0;
}
