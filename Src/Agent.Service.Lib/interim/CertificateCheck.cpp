// Stand-in, replaced when the agent certificate and server trust are built
// (agent program II): the check asks the certificate cache and keeps
// nothing of the answer; a required certificate that cannot be loaded
// throws to the caller.
#include "Agent.Service.Lib/TaskExecuter.h"
#include "certmgmt/ClientCertificateCache.h"

void TaskExecuter::CheckCertificate(bool required) {
    ywCertMgmt::clientcertificatecache::instance()->CheckCertificate(DeviceID(), false, required);
}
