#pragma once
// The agent's own package is worked on by one request at a time: two
// upgrades would make two update services that undo each other's set-up,
// and two removals would run the package tool twice; an upgrade and a
// removal at once are no better. Both outlive the request that started
// them: the removal's package tool runs detached, and the update service
// runs the updater until it has installed the package. Until they end, a
// new request is not started either.
#include <mutex>
#include <utility>

#include "Agent.Discovery.Plugin/AgentRemoval.h"
#include "Provision.Client.Lib/install/PackageManager.h"
#include "core/base/types.h"

namespace zvDiscovery {

class AgentPackageGate {
public:
    AgentPackageGate() = default;
    // The removal that runs is recorded in that file.
    explicit AgentPackageGate(AgentRemovalRecord removal) : m_removal(std::move(removal)) {}

    // Holds the gate for the request until it ends, or finds it held by
    // another request, a removal or an update of the agent that runs.
    class Scope {
    public:
        Scope(AgentPackageGate& gate, const utf_string& type, const utf_string& messageId);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

        // Empty when this request holds the gate; otherwise what holds it:
        // "<type>, message id [<id>]", "removal of the agent's package,
        // process [<pid>]" or "update service [ruzazerez.update]".
        const utf_string& Holder() const { return m_holder; }

    private:
        AgentPackageGate& m_gate;
        bool m_holds = false;
        utf_string m_holder;
    };

    // The removal that a request holding the gate started and left running.
    void RecordRemoval(const ProcessIdentity& removal) const;

private:
    // What of the agent's package runs beyond this program's requests; empty
    // when nothing does.
    utf_string RunningWork() const;

    std::mutex m_lock;
    utf_string m_holder;
    AgentRemovalRecord m_removal;
};

// "<what> not started: another request for the agent's package is in
// progress (<holder>)."
utf_string NotStartedText(const utf_string& what, const utf_string& holder);

// The package tool of the agent's distribution.
ProvisionClientLib::ISystemPackageManager_ptr_t AgentPackageTool();

}  // namespace zvDiscovery
