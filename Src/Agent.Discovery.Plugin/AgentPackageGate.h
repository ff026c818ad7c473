#pragma once
// The agent's own package is worked on by one request at a time: two
// upgrades would make two update services that undo each other's set-up,
// and two removals would run the package tool twice; an upgrade and a
// removal at once are no better.
#include <mutex>

#include "core/base/types.h"

namespace zvDiscovery {

class AgentPackageGate {
public:
    // Holds the gate for the request until it ends, or finds it held by
    // another one.
    class Scope {
    public:
        Scope(AgentPackageGate& gate, const utf_string& type, const utf_string& messageId);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

        // Empty when this request holds the gate; otherwise what holds it,
        // as "<type>, message id [<id>]".
        const utf_string& Holder() const { return m_holder; }

    private:
        AgentPackageGate& m_gate;
        utf_string m_holder;
    };

private:
    std::mutex m_lock;
    utf_string m_holder;
};

// "<what> not started: another request for the agent's package is in
// progress (<holder>)."
utf_string NotStartedText(const utf_string& what, const utf_string& holder);

}  // namespace zvDiscovery
