#include "Provision.Client.Lib/interim/ConnectionTargets.h"

#include <chrono>

namespace ProvisionClientLib {

void DeferredErrorClients::Submit(std::shared_ptr<void> client, double seconds) {
    const double now =
        std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    std::lock_guard<std::mutex> lock(m_lock);
    m_clients.emplace(now + seconds, std::move(client));
}

}  // namespace ProvisionClientLib
