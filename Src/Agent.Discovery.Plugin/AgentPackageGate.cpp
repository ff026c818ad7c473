#include "Agent.Discovery.Plugin/AgentPackageGate.h"

#include <exception>
#include <string>

#include "Provision.Client.Lib/base/AgentDistro.h"
#include "Provision.Client.Lib/install/LinuxServiceManager.h"
#include "core/logging/logsite.h"

namespace zvDiscovery {

namespace {

constexpr char kUpdateServiceName[] = "ruzazerez.update";

// Asked of the service-control script beside the agent program. A status
// that cannot be had is no update: the updater's start, which needs the
// same script, fails the same way.
bool IsUpdateServiceRunning() {
    try {
        return ProvisionClientLib::LinuxServiceManager::instance()->IsServiceRunning(
            kUpdateServiceName);
    } catch (const std::exception& e) {
        YW_LOG_ERROR << "status of the update service [" << kUpdateServiceName
                     << "] cannot be had: " << e.what();
    }
    return false;
}

}  // namespace

AgentPackageGate::Scope::Scope(AgentPackageGate& gate, const utf_string& type,
                               const utf_string& messageId)
    : m_gate(gate) {
    {
        std::lock_guard<std::mutex> lock(m_gate.m_lock);
        if (!m_gate.m_holder.empty()) {
            m_holder = m_gate.m_holder;
            return;
        }
        m_gate.m_holder = type + ", message id [" + messageId + "]";
        m_holds = true;
    }
    // Asked while this request holds the gate, so that no other request
    // starts anything in between.
    utf_string running = m_gate.RunningWork();
    if (running.empty()) return;
    m_holder = std::move(running);
    std::lock_guard<std::mutex> lock(m_gate.m_lock);
    m_gate.m_holder.clear();
    m_holds = false;
}

AgentPackageGate::Scope::~Scope() {
    if (!m_holds) return;
    std::lock_guard<std::mutex> lock(m_gate.m_lock);
    m_gate.m_holder.clear();
}

void AgentPackageGate::RecordRemoval(const ProcessIdentity& removal) const {
    m_removal.Save(removal);
}

utf_string AgentPackageGate::RunningWork() const {
    const ProcessIdentity removal = m_removal.Running();
    if (removal.pid != 0) {
        return "removal of the agent's package, process [" + std::to_string(removal.pid) + "]";
    }
    if (IsUpdateServiceRunning()) return utf_string("update service [") + kUpdateServiceName + "]";
    return "";
}

utf_string NotStartedText(const utf_string& what, const utf_string& holder) {
    return what + " not started: another request for the agent's package is in progress (" +
           holder + ").";
}

ProvisionClientLib::ISystemPackageManager_ptr_t AgentPackageTool() {
    return ProvisionClientLib::LinuxPackageManager::GetAgentPackageManager(
        ProvisionClientLib::AgentDistro::Get(ProvisionClientLib::kDefaultAgentDistro));
}

}  // namespace zvDiscovery
