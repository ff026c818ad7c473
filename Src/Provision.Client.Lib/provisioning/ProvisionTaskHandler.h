#pragma once
// The agent's side of the server's provisioning task ("ah_ProvisionTask"):
// answers "identify" with what the agent is, keeps the certificate files,
// installs them and writes the agent configuration on "provision_data", and
// takes the server's verdict on "provision_cancel". The task's outcome
// leaves the handler only when it is destroyed: the provisioning attempt
// then gets the code, the result messages and the files.
#include "AsyncRpcCommon/message/PropertyMap.h"
#include "AsyncRpcCommon/tasks/TaskHandlers.h"
#include "Provision.Client.Lib/provisioning/IProvisionAttempt.h"
#include "Provision.Client.Lib/provisioning/ProvisionAgent.h"
#include "core/base/types.h"

namespace ProvisionClientLib {

// The handler name the provisioning task manager registers the factory under.
constexpr const utf_char* kProvisionTaskHandlerName = "ah_ProvisionTask";

class ProvisionTaskHandler : public ywAsyncRpcCommon::TaskHandlerBase {
public:
    // The attempt gives the settings the answers are made from and takes
    // the outcome.
    ProvisionTaskHandler(ywAsyncRpcCommon::TaskManager* taskManager, const utf_string& deviceId,
                         const utf_string& taskId, ProvisionAttempt_wptr_t attempt);
    // Hands the outcome to the attempt (SignalProvisionEvent) while it takes
    // reports: a handler dropped while its owner is destroyed reports nothing.
    ~ProvisionTaskHandler() override;

    // One session of the task; true on every path that does not throw. A
    // "provision_cancel" whose "code" is no decimal number throws, and so
    // does a failure the installation or the configuration writing throws.
    bool OnReceived(ywAsyncRpcCommon::ReceivedTaskData& task, const utf_string& deviceId,
                    const ywAsyncRpcCommon::SessionResult_t& result) override;

private:
    void Identify(const utf_string& deviceId);
    void ProvisionData(ywAsyncRpcCommon::ReceivedTaskData& task, const utf_string& deviceId,
                       ywAsyncRpcCommon::param_map_t& request);
    void ProvisionCancel(const utf_string& deviceId, const ywAsyncRpcCommon::CPropertyMap& request);
    // Records the message and answers the task with a completed error.
    void SendError(const utf_string& deviceId, const utf_string& context, const utf_string& message,
                   DWORD code);
    // "deviceID [d], TaskID [t]" of the session.
    utf_string Prefix(const utf_string& deviceId) const;

    // The attempt, which must still take reports; throws otherwise.
    std::shared_ptr<IProvisionAttempt> Attempt() const;

    const ProvisionAttempt_wptr_t m_attempt;
    DWORD m_provisionCode;
    ywAsyncRpcCommon::param_map_t m_resultMessages;
    ProvisionFiles_t m_files;
};

ywAsyncRpcCommon::IReceivedTaskCallback_ptr_t MakeProvisionTaskHandler(
    ywAsyncRpcCommon::TaskManager* taskManager, const utf_string& deviceId,
    const utf_string& taskId, ProvisionAttempt_wptr_t attempt);

}  // namespace ProvisionClientLib
