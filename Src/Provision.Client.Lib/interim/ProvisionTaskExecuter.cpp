#include "Provision.Client.Lib/interim/ProvisionTaskExecuter.h"

#include "core/logging/logsite.h"

namespace ProvisionClientLib {

void ProvisionTaskExecuter::Start(bool httpServer, long httpServerPort) {
    YW_LOG_INFO << "httpServer flag [" << (httpServer ? 1 : 0) << "], httpServerPort ["
                << httpServerPort << "], started flag [" << (m_started.load() ? 1 : 0) << "]";
    std::lock_guard<std::recursive_mutex> lock(m_startLock);
    if (m_started.load()) return;
    m_httpServerPort.store(httpServerPort);
    m_started.store(true);
}

}  // namespace ProvisionClientLib
