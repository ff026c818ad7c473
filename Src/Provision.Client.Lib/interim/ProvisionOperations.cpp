#include "Provision.Client.Lib/interim/ProvisionOperations.h"

#include "core/logging/logsite.h"

namespace ProvisionClientLib {

ProvisionOperationsStandIn& ProvisionOperationsStandIn::Instance() {
    static ProvisionOperationsStandIn instance;
    return instance;
}

void ProvisionOperationsStandIn::Reset() {
    std::lock_guard<std::mutex> lock(m_lock);
    m_calls.clear();
    m_results.clear();
    m_handler = nullptr;
}

void ProvisionOperationsStandIn::SetResult(const utf_string& operation, DWORD code) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_results[operation] = code;
}

void ProvisionOperationsStandIn::SetHandler(Handler_t handler) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_handler = std::move(handler);
}

std::vector<ProvisionCall_t> ProvisionOperationsStandIn::Calls() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_calls;
}

DWORD ProvisionOperationsStandIn::Call(const utf_string& operation,
                                       const ywCore::CommandLineArgs& args) {
    Handler_t handler;
    DWORD code = 1;
    bool chosen = false;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_calls.push_back({operation, args});
        handler = m_handler;
        const auto found = m_results.find(operation);
        if (found != m_results.end()) {
            code = found->second;
            chosen = true;
        }
    }
    if (handler) return handler(operation, args);
    if (!chosen) YW_LOG_ERROR << "command [" << operation << "] is not built yet";
    return code;
}

}  // namespace ProvisionClientLib
