#pragma once
// The work that applies a pending CA certificate update: it re-provisions
// the agent with the update's files against the best known server
// connection and, when that succeeds, switches the agent to its normal
// running mode, after which the store forgets the update.
#include "Agent.Service.Lib/state/PendingCAUpdate.h"
#include "core/base/types.h"
#include "core/threading/threadwork.h"

class PendingCAUpdateWork : public ywCore::threadwork {
public:
    PendingCAUpdateWork(PendingCAUpdate_ptr_t store, const utf_string& caDeviceId);
    void execute() override;

    // Re-provisions with the update's files; true when the provisioning
    // succeeded and the running mode was switched.
    static bool ApplyCAUpdate(const PendingCertEntry& entry);

private:
    PendingCAUpdate_ptr_t m_store;
    const utf_string m_caDeviceId;
};
