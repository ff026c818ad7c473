#pragma once
// The server registration works. When a server client connects to one of
// the agent's task managers, ReqAmsRegistrationWork asks that server to
// register the agent: it sends the registration request as a task to the
// server's registration handler, waits for it to be delivered and
// completed, and logs what the server answered. PostRegistrationWork
// reports the plug-ins' failure counts once the server has registered the
// agent.
#include "Agent.Service.Lib/base/Limits.h"
#include "AsyncRpcCommon/message/PropertyMap.h"
#include "AsyncRpcCommon/queues/SessionEntry.h"
#include "AsyncRpcCommon/tasks/SendTaskCallback.h"
#include "AsyncRpcCommon/tasks/SimpleSendTask.h"
#include "core/base/types.h"
#include "core/threading/threadwork.h"

// The registration request's callback, addressed to the server's
// "amsh_Agent2AMSRegisterHandler".
class ReqAmsRegistrationCallback : public ywAsyncRpcCommon::SimpleCallbackBase {
public:
    static constexpr const char* kTargetHandler = "amsh_Agent2AMSRegisterHandler";

    ReqAmsRegistrationCallback(ywAsyncRpcCommon::TaskManager* taskManager,
                               const utf_string& amsDeviceId);
};

class ReqAmsRegistrationWork : public ywAsyncRpcCommon::CommonTaskBase, public ywCore::threadwork {
public:
    static constexpr const char* kRequestName = "request_agent_register";
    // The wait for the server to complete the delivered request.
    static constexpr DWORD kCompletionWaitMs = 600000;

    explicit ReqAmsRegistrationWork(ywAsyncRpcCommon::ISendTaskCallback_ptr_t callback);

    // The registration request: every entry of the provisioning
    // information, then "is_active" ("1" in agent-initiated mode, "0" with
    // the local HTTP server), "agent_type" "0" and "request_version" "1.0",
    // which replace entries of the same name in any letter case.
    static ywAsyncRpcCommon::CPropertyMap BuildRequest(
        const ywAsyncRpcCommon::CPropertyMap& provisionInfo, bool httpServer);

    // The shutdown event of the pool that runs the work.
    ywCore::event_handle_t GetShutdownEvent() override;
    // Sends the request of the agent state and waits for its results;
    // never throws. A wait that ends without its event (time-out, the
    // pool's shutdown) is logged as an exception and ends the work; the
    // send task is removed on every way out.
    void execute() override;
    // Logs the result: the map it carries (secret values censored), or a
    // warning for a transport error or a data object that is no map. True
    // for a readable map.
    bool ProcessResult(ywAsyncRpcCommon::SessionResult_t& result);

    // Tests shorten the waits of one work before it runs.
    void SetWaitsForTests(DWORD deliveryMs, DWORD completionMs) {
        m_deliveryWaitMs = deliveryMs;
        m_completionWaitMs = completionMs;
    }

private:
    DWORD m_deliveryWaitMs = kRegistrationDeliveryWaitMs;
    DWORD m_completionWaitMs = kCompletionWaitMs;
};

class PostRegistrationWork : public ywCore::threadwork {
public:
    PostRegistrationWork();
    // Sends each plug-in's failure count to the server.
    void execute() override;
};
