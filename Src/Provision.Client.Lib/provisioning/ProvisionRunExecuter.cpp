#include "Provision.Client.Lib/provisioning/ProvisionRunExecuter.h"

#include "Provision.Client.Lib/provisioning/ProvisionTaskExecuter.h"
#include "Provision.Client.Lib/provisioning/ProvisionTaskManager.h"

namespace ProvisionClientLib {

namespace {

ProvisionTaskExecuter& Executer() {
    return *ProvisionTaskExecuter::instance();
}

}  // namespace

ProvisionTaskRunExecuter& ProvisionTaskRunExecuter::Instance() {
    static ProvisionTaskRunExecuter instance;
    return instance;
}

void ProvisionTaskRunExecuter::Start(bool httpServer, long httpServerPort) {
    Executer().Start(httpServer, httpServerPort);
}

DWORD ProvisionTaskRunExecuter::Stop(DWORD timeoutMs) {
    return Executer().Stop(timeoutMs);
}

DWORD ProvisionTaskRunExecuter::GetDefaultProvisionWait_ms() const {
    return Executer().GetDefaultProvisionWait_ms();
}

void ProvisionTaskRunExecuter::SetConfigName(const utf_string& name) {
    Executer().SetConfigName(name);
}

void ProvisionTaskRunExecuter::SetProvisionId(const utf_string& id) {
    Executer().SetProvisionId(id);
}

// The executer's task threads read the flags while answering the server's
// identification: the executer keeps them atomic.
void ProvisionTaskRunExecuter::SetActive(bool active) {
    Executer().SetActive(active);
}

void ProvisionTaskRunExecuter::SetSharedSecret(const ywCore::securestring& secret) {
    Executer().SetSharedSecret(secret);
}

void ProvisionTaskRunExecuter::SetRecreateCertificate(bool recreate) {
    Executer().SetRecreateCertificate(recreate);
}

void ProvisionTaskRunExecuter::SetCredentials(
    const std::shared_ptr<ywCore::credential>& credential) {
    Executer().SetCredentials(credential);
}

void ProvisionTaskRunExecuter::SetTargets(const ConnectionInfo_t& target) {
    Executer().GetTargetProvider().SetTargets(target);
}

void ProvisionTaskRunExecuter::SetProxyInfo(const ywAsyncRpcCommon::ProxyInfo_t& proxy) {
    Executer().SetProxyInfo(proxy);
}

void ProvisionTaskRunExecuter::SetWebSocketsPriority(long priority) {
    Executer().SetWebSocketsPriority(priority);
}

void ProvisionTaskRunExecuter::SetProvisioningTrust(const ProvisioningTrust_t& trust) {
    Executer().SetProvisioningTrust(trust);
}

void ProvisionTaskRunExecuter::TrustFingerprint(const utf_string& fingerprint) {
    Executer().TrustFingerprint(fingerprint);
}

utf_string ProvisionTaskRunExecuter::GetTrustRefusal() const {
    return Executer().GetTrustRefusal();
}

utf_string ProvisionTaskRunExecuter::GetConnectionFailure() const {
    return Executer().GetConnectionFailure();
}

void ProvisionTaskRunExecuter::CreateAsyncClient(const utf_string& deviceId,
                                                 const utf_string& clientId) {
    Executer().CreateAsyncClient(deviceId, clientId);
}

void ProvisionTaskRunExecuter::StopAsyncClient() {
    Executer().StopAsyncClient();
}

void ProvisionTaskRunExecuter::ResetProvision() {
    Executer().ResetProvision();
}

void ProvisionTaskRunExecuter::CancelTasks() {
    Executer().GetTaskManager().CancelTasks(false,
                                            ywAsyncRpcCommon::TaskManager::FilterSessionFunc_t());
}

bool ProvisionTaskRunExecuter::CreateRequestProvisionWork(std::size_t waitLoops,
                                                          DWORD connectWaitMs,
                                                          ywCore::event_handle_t wakeUp) {
    return Executer().CreateRequestProvisionWork(waitLoops, connectWaitMs, std::move(wakeUp));
}

DWORD ProvisionTaskRunExecuter::Wait(DWORD timeoutMs, ywCore::event_handle_t wakeUp) {
    return Executer().Wait(timeoutMs, std::move(wakeUp));
}

DWORD ProvisionTaskRunExecuter::WaitProvisionWork(DWORD timeoutMs, ywCore::event_handle_t wakeUp) {
    return Executer().WaitProvisionWork(timeoutMs, std::move(wakeUp));
}

DWORD ProvisionTaskRunExecuter::GetProvisionState() const {
    return Executer().GetProvisionState();
}

HRESULT ProvisionTaskRunExecuter::GetProvisionCode() const {
    return Executer().GetProvisionCode();
}

ywAsyncRpcCommon::param_map_t ProvisionTaskRunExecuter::GetProvisionResults() {
    ywAsyncRpcCommon::param_map_t results;
    Executer().GetProvisionResults(results);
    return results;
}

void ProvisionTaskRunExecuter::SignalProvisionEvent(DWORD state,
                                                    const ywAsyncRpcCommon::param_map_t& results) {
    Executer().SignalProvisionEvent(state, results, ProvisionFiles_t());
}

}  // namespace ProvisionClientLib
