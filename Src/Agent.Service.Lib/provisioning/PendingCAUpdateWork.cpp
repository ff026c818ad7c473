#include "Agent.Service.Lib/provisioning/PendingCAUpdateWork.h"

#include <string>
#include <utility>

#include "Agent.Service.Lib/provisioning/AgentProvisioner.h"
#include "Agent.Service.Lib/state/TaskExecuter.h"
#include "core/errors/ExceptionGuard.h"
#include "core/logging/logsite.h"
#include "core/security/securestring.h"
#include "core/settings/CommandLineArgs.h"
#include "core/threading/IThreadpool.h"

PendingCAUpdateWork::PendingCAUpdateWork(PendingCAUpdate_ptr_t store, const utf_string& caDeviceId)
    : threadwork("PendingCAUpdateWork"), m_store(std::move(store)), m_caDeviceId(caDeviceId) {
    YW_LOG_INFO << "CA deviceID [" << m_caDeviceId << "]";
}

void PendingCAUpdateWork::execute() {
    se_exception_initializer guard;
    try {
        if (GetThreadpoolRef().IsStarted()) m_store->PerformCAUpdate(m_caDeviceId, &ApplyCAUpdate);
    }
    YW_GUARD_CATCH(guard)
    YW_LOG_INFO << "CA deviceID [" << m_caDeviceId << "], work was completed, exiting.";
    SetCompleted();
}

bool PendingCAUpdateWork::ApplyCAUpdate(const PendingCertEntry& entry) {
    TaskExecuter* executer = TaskExecuter::instance();
    ProvisionClientLib::ConnectionInfo_t best;
    executer->GetConnectionController().TryGetBestConnectionInfo(best);
    ywCore::CommandLineArgs args;
    args.Set("mode", "installcert");
    args.Set("ca_cert", entry.caFilename.c_str());
    args.Set("cert", entry.provisionCertFilename.c_str());
    args.Set("s", "true");
    args.Set("ca_pwd", "true");
    args.Set("run_provision", "true");
    args.Set("target", best.host.c_str());
    args.Set("port", best.port.c_str());
    args.Set("ipaddress", best.IPAddress.c_str());
    args.Set("targetDeviceID", best.deviceID.c_str());
    args.Set("is_active", executer->IsHttpServer() ? "false" : "true");
    args.Set("server_http_port", std::to_string(executer->GetHttpServerPort()).c_str());
    if (executer->HasSharedSecret()) {
        ywCore::securestring secret = executer->GetSharedSecret();
        args.Set("sharedSecret", secret.decrypted().str().c_str());
        secret.wipe();
    }
    DWORD code = 0;
    {
        AgentProvisioner provisioner(false);
        code = provisioner.InstallWithCertificate(args);
    }
    YW_LOG_INFO << "CmdLineProvisioner::InstallWithCertificate returned code [" << code << "]";
    if (code != 0) return false;
    executer->SetAgentRunningMode(TaskExecuter::FilterSessionFunc_t());
    return true;
}
