#include "Agent.Discovery.Plugin/AgentPackageGate.h"

namespace zvDiscovery {

AgentPackageGate::Scope::Scope(AgentPackageGate& gate, const utf_string& type,
                               const utf_string& messageId)
    : m_gate(gate) {
    std::lock_guard<std::mutex> lock(m_gate.m_lock);
    if (!m_gate.m_holder.empty()) {
        m_holder = m_gate.m_holder;
        return;
    }
    m_gate.m_holder = type + ", message id [" + messageId + "]";
}

AgentPackageGate::Scope::~Scope() {
    if (!m_holder.empty()) return;
    std::lock_guard<std::mutex> lock(m_gate.m_lock);
    m_gate.m_holder.clear();
}

utf_string NotStartedText(const utf_string& what, const utf_string& holder) {
    return what + " not started: another request for the agent's package is in progress (" +
           holder + ").";
}

}  // namespace zvDiscovery
