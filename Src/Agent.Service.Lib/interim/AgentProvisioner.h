#pragma once
// Stand-in, replaced when the agent's command-line provisioner is built on
// the provisioning core: it keeps what the commands hand it and answers a
// provisioning run with code 1, logged as not built.
#include "Provision.Client.Lib/ExitCleaner.h"
#include "core/base/types.h"
#include "core/settings/CommandLineArgs.h"

struct ProvisionResult_t {
    DWORD code = 0;
    utf_string text;
};

class AgentProvisioner {
public:
    explicit AgentProvisioner(bool consoleProgress) : m_consoleProgress(consoleProgress) {}
    void SetExitCleanerManager(ProvisionClientLib::IExitCleanerManager* manager) {
        m_exitCleaners = manager;
    }
    ProvisionResult_t RunProvision(ywCore::CommandLineArgs& args);

private:
    bool m_consoleProgress;
    ProvisionClientLib::IExitCleanerManager* m_exitCleaners = nullptr;
};
